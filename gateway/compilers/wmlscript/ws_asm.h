// Symbolic instructions of one function, the WMLScript instruction table,
// the optimiser, the assembler that picks the shortest form of every
// instruction, and the two listings. Instructions come from the compiler's
// per-function pool; compiling thread only.
#pragma once
#include <cstdint>

#include "gateway/compilers/wmlscript/ws_opcodes.h"

struct ws_compiler;

struct ws_asm_ins {
  ws_asm_ins* next;
  ws_asm_ins* prev;
  uint16_t type;    // a WMLScript opcode or a symbolic code (WS_ASM_P_*)
  unsigned line;
  uint32_t offset;  // position given by the assembler (from 1; 0: not placed)
  ws_asm_ins* label;  // jumps: the target label
  // label: number, reference count; jumps: -, distance; call: function index;
  // call_lib: function index, library id; call_url: URL constant, name
  // constant, arguments; variable instructions: index; load_const: constant.
  uint32_t op1;
  uint32_t op2;
  uint32_t op3;
};

// Name of an opcode (short forms by their family), or null when it has none.
const char* ws_asm_name(unsigned opcode);
// Size in bytes of an opcode's form (0 for symbolic codes and unknown ones).
unsigned ws_asm_size(unsigned opcode);

// Constructors: a new instruction, or null after reporting out of memory.
ws_asm_ins* ws_asm_label(ws_compiler* c, unsigned line);
ws_asm_ins* ws_asm_branch(ws_compiler* c, unsigned line, uint16_t type, ws_asm_ins* label);  // P_JUMP, P_TJUMP
ws_asm_ins* ws_asm_call(ws_compiler* c, unsigned line, uint8_t findex);
ws_asm_ins* ws_asm_call_lib(ws_compiler* c, unsigned line, uint8_t findex, uint16_t library_id);
ws_asm_ins* ws_asm_call_url(ws_compiler* c, unsigned line, uint16_t url_index, uint16_t name_index, uint8_t args);
ws_asm_ins* ws_asm_variable(ws_compiler* c, unsigned line, uint16_t type, uint8_t index);
ws_asm_ins* ws_asm_load_const(ws_compiler* c, unsigned line, uint16_t index);
ws_asm_ins* ws_asm_ins_new(ws_compiler* c, unsigned line, uint16_t opcode);
// Links an instruction at the end of the current list; null is ignored.
void ws_asm_append(ws_compiler* c, ws_asm_ins* ins);

// Rewrites the current list (passes by flags 0x10 to 0x100).
void ws_opt_run(ws_compiler* c);
// Writes the current list into the compiler's byte buffer; a jump farther than
// 65,535 bytes is a compile error.
void ws_asm_linearize(ws_compiler* c);
// Listings on the standard-output callback: symbolic and byte code.
void ws_asm_print(ws_compiler* c);
void ws_asm_dump(ws_compiler* c);
