// The compiler object: the parameters given at creation and the whole state of
// the one compilation it runs at a time. Every phase works on it; it is used by
// one thread at a time and holds no lock. All fields but the marker and the
// parameters are cleared or rebuilt at the start of each compilation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_buffer.h"

struct ws_stream;
struct ws_pool;
struct ws_hash;
struct ws_bc;
struct ws_asm_ins;
struct ws_func_entry;
struct ws_loop_ctx;

inline constexpr uint32_t kWsCompilerMarker = 0xFEFE0101;

// Error flags of a compilation.
inline constexpr unsigned WS_ERROR_B_MEMORY = 0x1;
inline constexpr unsigned WS_ERROR_B_SYNTAX = 0x2;
inline constexpr unsigned WS_ERROR_B_SEMANTIC = 0x4;

struct ws_compiler {
  uint32_t marker;
  ws_compiler_params params;

  ws_stream* input;
  const char* input_name;
  unsigned linenum;  // current line, advanced by the lexer

  ws_pool* pool_stree;  // syntax tree, 1,048,576-byte blocks
  ws_pool* pool_asm;    // instructions of the current function, 102,400-byte blocks

  // Blocks the lexer handed to the parser that nothing has consumed yet.
  void** lexer_blocks;
  size_t num_lexer_blocks;
  size_t lexer_blocks_capacity;

  ws_bc* bc;

  // Symbolic instructions of the current function.
  unsigned next_label;
  ws_asm_ins* asm_head;
  ws_asm_ins* asm_tail;

  ws_buffer byte_code;  // the assembler's output

  ws_hash* pragma_use_hash;  // use-url pragma names -> ws_url_pragma

  size_t num_functions;
  size_t functions_capacity;
  ws_func_entry* functions;  // in declaration order
  ws_hash* functions_hash;   // names -> ws_func_ref

  unsigned num_variables;  // of the current function
  ws_hash* variables_hash; // names -> ws_var_entry

  ws_loop_ctx* loops;  // innermost loop being linearized first

  unsigned num_errors;
  unsigned num_extern_functions;
  unsigned num_local_functions;
  unsigned errors;                  // WS_ERROR_B_* flags
  unsigned last_syntax_error_line;  // 0 before the first

  bool parser_alloc_failed;  // the parser's stacks could not grow
};
