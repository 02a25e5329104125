// Instruction table, instruction constructors, the assembler and the two
// listings (see ws_asm.h). Called by linearisation and the compile driver on
// the compiling thread; no lock. Jumps hold a pointer to their label, so every
// pass is one walk of the list.
#include "gateway/compilers/wmlscript/ws_asm.h"

#include "gateway/compilers/wmlscript/ws_buffer.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_stdlib.h"
#include "gateway/compilers/wmlscript/ws_tree.h"

namespace {

// One row of the opcode table: the mnemonic and the size in bytes of that form, operands included.
// A null name marks an opcode with no instruction.
struct Instruction {
  const char* name;
  unsigned size;
};

constexpr Instruction kNone{nullptr, 0};

// Built at compile time: all 256 slots start empty and the list then fills the slot of each
// opcode. A short form sits only in the slot of its family's base opcode (jump_fw_s at 0x80), so
// lookups must go through Family.
struct InstructionTable {
  Instruction slot[256];
  constexpr InstructionTable() : slot{} {
    for (auto& s : slot) s = kNone;
    const struct {
      unsigned opcode;
      Instruction ins;
    } list[] = {
        {0x01, {"jump_fw", 2}},     {0x02, {"jump_fw_w", 3}},  {0x03, {"jump_bw", 2}},     {0x04, {"jump_bw_w", 3}},
        {0x05, {"tjump_fw", 2}},    {0x06, {"tjump_fw_w", 3}}, {0x07, {"tjump_bw", 2}},    {0x08, {"tjump_bw_w", 3}},
        {0x09, {"call", 2}},        {0x0A, {"call_lib", 3}},   {0x0B, {"call_lib_w", 4}},  {0x0C, {"call_url", 4}},
        {0x0D, {"call_url_w", 6}},  {0x0E, {"load_var", 2}},   {0x0F, {"store_var", 2}},   {0x10, {"incr_var", 2}},
        {0x11, {"decr_var", 2}},    {0x12, {"load_const", 2}}, {0x13, {"load_const_w", 3}}, {0x14, {"const_0", 1}},
        {0x15, {"const_1", 1}},     {0x16, {"const_m1", 1}},   {0x17, {"const_es", 1}},    {0x18, {"const_invalid", 1}},
        {0x19, {"const_true", 1}},  {0x1A, {"const_false", 1}}, {0x1B, {"incr", 1}},       {0x1C, {"decr", 1}},
        {0x1D, {"add_asg", 2}},     {0x1E, {"sub_asg", 2}},    {0x1F, {"uminus", 1}},      {0x20, {"add", 1}},
        {0x21, {"sub", 1}},         {0x22, {"mul", 1}},        {0x23, {"div", 1}},         {0x24, {"idiv", 1}},
        {0x25, {"rem", 1}},         {0x26, {"b_and", 1}},      {0x27, {"b_or", 1}},        {0x28, {"b_xor", 1}},
        {0x29, {"b_not", 1}},       {0x2A, {"b_lshift", 1}},   {0x2B, {"b_rsshift", 1}},   {0x2C, {"b_rszshift", 1}},
        {0x2D, {"eq", 1}},          {0x2E, {"le", 1}},         {0x2F, {"lt", 1}},          {0x30, {"ge", 1}},
        {0x31, {"gt", 1}},          {0x32, {"ne", 1}},         {0x33, {"not", 1}},         {0x34, {"scand", 1}},
        {0x35, {"scor", 1}},        {0x36, {"tobool", 1}},     {0x37, {"pop", 1}},         {0x38, {"typeof", 1}},
        {0x39, {"isvalid", 1}},     {0x3A, {"return", 1}},     {0x3B, {"return_es", 1}},   {0x3C, {"debug", 1}},
        {0x40, {"store_var_s", 1}}, {0x50, {"load_const_s", 1}}, {0x60, {"call_s", 1}},    {0x68, {"call_lib_s", 2}},
        {0x70, {"incr_var_s", 1}},  {0x80, {"jump_fw_s", 1}},  {0xA0, {"jump_bw_s", 1}},   {0xC0, {"tjump_fw_s", 1}},
        {0xE0, {"load_var_s", 1}},
    };
    // A later entry for the same opcode overwrites an earlier one.
    for (const auto& e : list) slot[e.opcode] = e.ins;
  }
};

// The table is constant and built before run time, so every compiler object on any thread reads it
// without a lock.
constexpr InstructionTable kTable;

constexpr unsigned CountInstructions() {
  unsigned n = 0;
  for (const auto& s : kTable.slot) n += s.name != nullptr;
  return n;
}
// The list has 69 entries. A repeated opcode overwrites a slot and lowers this count, so the
// assertion fails when an entry is duplicated or lost.
static_assert(CountInstructions() == 69);

// The table slot of an opcode byte: short forms by their family.
unsigned Family(unsigned opcode) {
  // Values above one byte are symbolic codes and pass through unchanged, so the callers' range
  // check rejects them.
  if (opcode > 0xFF) return opcode;
  // Opcodes with the top bit set carry a 5-bit operand in their low bits: 0xE3 maps to 0xE0
  // (load_var_s) and 0xC5 to 0xC0 (tjump_fw_s).
  if (opcode & 0x80) return opcode & 0xE0;
  // 0x40 to 0x5F carry 4 bits: 0x43 maps to 0x40 (store_var_s) and 0x55 to 0x50 (load_const_s).
  if ((opcode & 0xE0) == 0x40) return opcode & 0xF0;
  // 0x60 to 0x7F carry 3 bits: 0x63 maps to 0x60 (call_s), 0x6A to 0x68 (call_lib_s) and 0x72 to
  // 0x70 (incr_var_s).
  if ((opcode & 0xE0) == 0x60) return opcode & 0xF8;
  return opcode;
}

// Allocates from the compiler's asm pool with calloc, so next, prev, label, offset and every
// operand start at 0. On failure the error is reported here, and the constructors just pass null
// on.
ws_asm_ins* NewIns(ws_compiler* c, unsigned line, uint16_t type) {
  auto* ins = static_cast<ws_asm_ins*>(ws_pool_calloc(c->pool_asm, 1, sizeof(ws_asm_ins)));
  if (ins == nullptr) {
    ws_report_out_of_memory(c);
    return nullptr;
  }
  ins->type = type;
  ins->line = line;
  return ins;
}

bool IsForwardJump(unsigned t) {
  return t == WS_ASM_JUMP_FW_S || t == WS_ASM_JUMP_FW || t == WS_ASM_JUMP_FW_W || t == WS_ASM_TJUMP_FW_S ||
         t == WS_ASM_TJUMP_FW || t == WS_ASM_TJUMP_FW_W;
}

// The table has no short tjump_bw form, so this set has five members against the six forward
// forms.
bool IsBackwardJump(unsigned t) {
  return t == WS_ASM_JUMP_BW_S || t == WS_ASM_JUMP_BW || t == WS_ASM_JUMP_BW_W || t == WS_ASM_TJUMP_BW ||
         t == WS_ASM_TJUMP_BW_W;
}

// Size of an instruction's current form (labels and symbolic codes: 0).
unsigned SizeOf(const ws_asm_ins* ins) { return ins->type > 0xFF ? 0 : ws_asm_size(ins->type); }

// First form of every symbolic instruction: the final form of calls, variable
// and constant instructions by their operands, and the widest form of every
// jump (forward or backward by whether its label is already placed).
void ResolveSymbolic(ws_compiler* c) {
  // Offsets are cleared first because the loop below tells a backward jump from a forward one by
  // whether its label already has a nonzero offset; a stale offset would flip a forward jump to
  // backward.
  for (ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) ins->offset = 0;
  uint32_t pos = 1;
  for (ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    // The offset is set before the switch, so each label is placed before any later jump reads it.
    ins->offset = pos;
    const uint32_t a = ins->op1;
    switch (ins->type) {
      case WS_ASM_P_JUMP:
        // A label earlier in the list already holds an offset of at least 1; one later in the list
        // still reads 0.
        ins->type = ins->label->offset ? WS_ASM_JUMP_BW_W : WS_ASM_JUMP_FW_W;
        break;
      case WS_ASM_P_TJUMP:
        ins->type = ins->label->offset ? WS_ASM_TJUMP_BW_W : WS_ASM_TJUMP_FW_W;
        break;
      case WS_ASM_P_CALL:
        ins->type = a <= 7 ? WS_ASM_CALL_S : WS_ASM_CALL;
        break;
      case WS_ASM_P_CALL_LIB:
        // For example, function 3 of library 20 becomes call_lib_s, function 9 of library 20
        // becomes call_lib, and any function of library 300 becomes call_lib_w.
        ins->type = (a <= 7 && ins->op2 <= 255) ? WS_ASM_CALL_LIB_S
                    : (a <= 255 && ins->op2 <= 255) ? WS_ASM_CALL_LIB
                                                    : WS_ASM_CALL_LIB_W;
        break;
      case WS_ASM_P_CALL_URL:
        ins->type = (a <= 255 && ins->op2 <= 255) ? WS_ASM_CALL_URL : WS_ASM_CALL_URL_W;
        break;
      case WS_ASM_P_LOAD_VAR:
        // The short-form limits follow the operand bits of each family: 5 bits (31) for
        // load_var_s, 4 bits (15) for store_var_s and load_const_s, 3 bits (7) for incr_var_s and
        // call_s.
        ins->type = a <= 31 ? WS_ASM_LOAD_VAR_S : WS_ASM_LOAD_VAR;
        break;
      case WS_ASM_P_STORE_VAR:
        ins->type = a <= 15 ? WS_ASM_STORE_VAR_S : WS_ASM_STORE_VAR;
        break;
      case WS_ASM_P_INCR_VAR:
        ins->type = a <= 7 ? WS_ASM_INCR_VAR_S : WS_ASM_INCR_VAR;
        break;
      case WS_ASM_P_LOAD_CONST:
        ins->type = a <= 15 ? WS_ASM_LOAD_CONST_S : a <= 255 ? WS_ASM_LOAD_CONST : WS_ASM_LOAD_CONST_W;
        break;
      default:
        break;
    }
    // These running positions serve only the direction test above; PlaceAll recomputes every
    // offset from the resolved forms.
    pos += SizeOf(ins);
  }
}

// Places every instruction at its position (from 1; labels take no room).
void PlaceAll(ws_compiler* c) {
  // Starting at 1 keeps 0 free to mean not placed.
  uint32_t pos = 1;
  for (ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    ins->offset = pos;
    pos += SizeOf(ins);
  }
}

// One sizing pass over placed instructions: every jump gets its distance from
// the current offsets (forward from its end, backward from its start) and the
// shortest form that holds it, never a longer one -> true when a form changed.
bool ShrinkPass(ws_compiler* c) {
  bool changed = false;
  for (ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    const uint16_t t = ins->type;
    if (IsForwardJump(t)) {
      const uint32_t end = ins->offset + SizeOf(ins);
      // Forward distance counts from the byte after the jump: a 3-byte jump at offset 10 to a
      // label at 45 gets d = 45 - 13 = 32.
      const uint32_t d = ins->label->offset >= end ? ins->label->offset - end : 0;
      ins->op2 = d;
      const bool tjump = t == WS_ASM_TJUMP_FW_S || t == WS_ASM_TJUMP_FW || t == WS_ASM_TJUMP_FW_W;
      const uint16_t s = tjump ? WS_ASM_TJUMP_FW_S : WS_ASM_JUMP_FW_S;
      const uint16_t m = tjump ? WS_ASM_TJUMP_FW : WS_ASM_JUMP_FW;
      const uint16_t w = tjump ? WS_ASM_TJUMP_FW_W : WS_ASM_JUMP_FW_W;
      // A wide form may drop straight to the short one. The d = 32 example becomes jump_fw; if
      // another jump between it and its label shrinks, the next pass sees d = 31 and picks
      // jump_fw_s.
      if (t == w && d <= 255) {
        ins->type = d <= 31 ? s : m;
        changed = true;
      } else if (t == m && d <= 31) {
        ins->type = s;
        changed = true;
      }
    } else if (IsBackwardJump(t)) {
      // Backward distance counts from the jump's own first byte, so the jump's own size never
      // changes it.
      const uint32_t d = ins->offset - ins->label->offset;
      ins->op2 = d;
      if (t == WS_ASM_JUMP_BW_W && d <= 255) {
        ins->type = d <= 31 ? WS_ASM_JUMP_BW_S : WS_ASM_JUMP_BW;
        changed = true;
      } else if (t == WS_ASM_JUMP_BW && d <= 31) {
        ins->type = WS_ASM_JUMP_BW_S;
        changed = true;
      } else if (t == WS_ASM_TJUMP_BW_W && d <= 255) {
        ins->type = WS_ASM_TJUMP_BW;
        changed = true;
      }
    }
  }
  // A change forces another PlaceAll, since a shrunken jump moves every later offset and can
  // shorten distances that span it.
  return changed;
}

// Emits one instruction -> 1, or 0 when memory runs out.
int Emit(ws_compiler* c, const ws_asm_ins* ins) {
  ws_buffer* b = &c->byte_code;
  const uint32_t a = ins->op1;
  const uint32_t t = ins->type;
  switch (t) {
    case WS_ASM_P_LABEL:
      return 1;
    case WS_ASM_JUMP_FW:
    case WS_ASM_JUMP_BW:
    case WS_ASM_TJUMP_FW:
    case WS_ASM_TJUMP_BW:
      // Two-byte forms write the opcode and then an 8-bit distance.
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT8, ins->op2}});
    case WS_ASM_JUMP_FW_W:
    case WS_ASM_JUMP_BW_W:
    case WS_ASM_TJUMP_FW_W:
    case WS_ASM_TJUMP_BW_W:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT16, ins->op2}});
    case WS_ASM_JUMP_FW_S:
    case WS_ASM_JUMP_BW_S:
    case WS_ASM_TJUMP_FW_S:
      // Short jumps pack the distance into the opcode's low 5 bits. ShrinkPass picks them only
      // when d is at most 31, so the OR stays inside the family.
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t | ins->op2}});
    case WS_ASM_CALL:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT8, a}});
    case WS_ASM_CALL_S:
      // Short calls and short variable and constant forms pack the index the same way, within the
      // limits chosen in ResolveSymbolic.
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t | a}});
    case WS_ASM_CALL_LIB:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT8, a}, {WS_ENC_UINT8, ins->op2}});
    case WS_ASM_CALL_LIB_W:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT8, a}, {WS_ENC_UINT16, ins->op2}});
    case WS_ASM_CALL_LIB_S:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t | a}, {WS_ENC_UINT8, ins->op2}});
    case WS_ASM_CALL_URL:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT8, a}, {WS_ENC_UINT8, ins->op2},
                                  {WS_ENC_UINT8, ins->op3}});
    case WS_ASM_CALL_URL_W:
      // The wide URL call writes both constant indices as 16-bit values, while the argument count
      // stays one byte.
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT16, a}, {WS_ENC_UINT16, ins->op2},
                                  {WS_ENC_UINT8, ins->op3}});
    case WS_ASM_LOAD_VAR:
    case WS_ASM_STORE_VAR:
    case WS_ASM_INCR_VAR:
    case WS_ASM_DECR_VAR:
    case WS_ASM_LOAD_CONST:
    case WS_ASM_ADD_ASG:
    case WS_ASM_SUB_ASG:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT8, a}});
    case WS_ASM_LOAD_CONST_W:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}, {WS_ENC_UINT16, a}});
    case WS_ASM_LOAD_VAR_S:
    case WS_ASM_STORE_VAR_S:
    case WS_ASM_LOAD_CONST_S:
    case WS_ASM_INCR_VAR_S:
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t | a}});
    default:
      // Every operand-free one-byte opcode ends here. A symbolic code left unresolved, or an
      // opcode missing from the table, stops with a fatal error.
      if (t > 0xFF || kTable.slot[t].name == nullptr)
        ws_fatal_error("ws_asm_linearize(): unknown instruction 0x%02x", t);
      return ws_encode_buffer(b, {{WS_ENC_UINT8, t}});
  }
}

const char* FunctionName(ws_compiler* c, uint32_t findex) {
  for (size_t i = 0; i < c->num_functions; ++i)
    if (c->functions[i].findex == findex) return c->functions[i].name;
  return "???";
}

}  // namespace

const char* ws_asm_name(unsigned opcode) {
  const unsigned f = Family(opcode);
  // Returns null for symbolic codes and for opcodes whose family slot is empty.
  return f <= 0xFF ? kTable.slot[f].name : nullptr;
}

unsigned ws_asm_size(unsigned opcode) {
  const unsigned f = Family(opcode);
  return f <= 0xFF ? kTable.slot[f].size : 0;
}

ws_asm_ins* ws_asm_label(ws_compiler* c, unsigned line) {
  ws_asm_ins* ins = NewIns(c, line, WS_ASM_P_LABEL);
  // Labels are numbered from the compiler's counter. op2, the reference count, starts at 0 from
  // the zeroed allocation.
  if (ins) ins->op1 = c->next_label++;
  return ins;
}

ws_asm_ins* ws_asm_branch(ws_compiler* c, unsigned line, uint16_t type, ws_asm_ins* label) {
  // A null label, whose own allocation failed, yields null without allocating. The failure then
  // flows on to ws_asm_append, which ignores null.
  if (label == nullptr) return nullptr;
  ws_asm_ins* ins = NewIns(c, line, type);
  if (ins) {
    ins->label = label;
    // Each branch adds one to its label's reference count, which the symbolic listing prints.
    label->op2++;
  }
  return ins;
}

ws_asm_ins* ws_asm_call(ws_compiler* c, unsigned line, uint8_t findex) {
  ws_asm_ins* ins = NewIns(c, line, WS_ASM_P_CALL);
  if (ins) ins->op1 = findex;
  return ins;
}

ws_asm_ins* ws_asm_call_lib(ws_compiler* c, unsigned line, uint8_t findex, uint16_t library_id) {
  ws_asm_ins* ins = NewIns(c, line, WS_ASM_P_CALL_LIB);
  if (ins) {
    ins->op1 = findex;
    ins->op2 = library_id;
  }
  return ins;
}

ws_asm_ins* ws_asm_call_url(ws_compiler* c, unsigned line, uint16_t url_index, uint16_t name_index, uint8_t args) {
  ws_asm_ins* ins = NewIns(c, line, WS_ASM_P_CALL_URL);
  if (ins) {
    ins->op1 = url_index;
    ins->op2 = name_index;
    ins->op3 = args;
  }
  return ins;
}

ws_asm_ins* ws_asm_variable(ws_compiler* c, unsigned line, uint16_t type, uint8_t index) {
  ws_asm_ins* ins = NewIns(c, line, type);
  if (ins) ins->op1 = index;
  return ins;
}

ws_asm_ins* ws_asm_load_const(ws_compiler* c, unsigned line, uint16_t index) {
  ws_asm_ins* ins = NewIns(c, line, WS_ASM_P_LOAD_CONST);
  if (ins) ins->op1 = index;
  return ins;
}

ws_asm_ins* ws_asm_ins_new(ws_compiler* c, unsigned line, uint16_t opcode) { return NewIns(c, line, opcode); }

void ws_asm_append(ws_compiler* c, ws_asm_ins* ins) {
  if (ins == nullptr) return;
  // The instruction becomes the new tail: next is cleared, prev links to the old tail, and an
  // empty list also takes it as its head.
  ins->next = nullptr;
  ins->prev = c->asm_tail;
  if (c->asm_tail) c->asm_tail->next = ins;
  else c->asm_head = ins;
  c->asm_tail = ins;
}

void ws_asm_linearize(ws_compiler* c) {
  // Every form starts at its widest and only shrinks, and every distance is
  // measured between current offsets, so the passes end at the one set of
  // forms in which no jump can shrink further; its distances are emitted.
  ResolveSymbolic(c);
  // Each round places every instruction in its current form and then tries to shrink; the loop
  // ends on the first pass that changes nothing.
  do {
    PlaceAll(c);
  } while (ShrinkPass(c));
  for (const ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    // This check runs after sizing because only then are the distances final. The first
    // out-of-range jump is reported and nothing is emitted.
    if (ins->type != WS_ASM_P_LABEL && (IsForwardJump(ins->type) || IsBackwardJump(ins->type)) &&
        ins->op2 > 0xFFFF) {
      ws_report_error(c, ins->line, "jump out of range");
      return;
    }
  }
  for (const ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    if (!Emit(c, ins)) {
      ws_report_out_of_memory(c);
      return;
    }
  }
  // When the buffer is still empty after emission, as for a list with nothing but labels, a single
  // return_es byte is written so the code is never empty.
  if (ws_buffer_len(&c->byte_code) == 0 && !ws_encode_buffer(&c->byte_code, {{WS_ENC_UINT8, WS_ASM_RETURN_ES}}))
    ws_report_out_of_memory(c);
}

void ws_asm_print(ws_compiler* c) {
  // Both listings write through the stdout callback given at creation.
  ws_output_fn cb = c->params.stdout_cb;
  void* ctx = c->params.stdout_cb_context;
  for (const ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    switch (ins->type) {
      case WS_ASM_P_LABEL:
        ws_write_format(cb, ctx, ".L%d:\t\t\t\t/* refcount=%d */\n", static_cast<int>(ins->op1),
                        static_cast<int>(ins->op2));
        break;
      case WS_ASM_P_JUMP:
        // Symbolic jumps print the number held in the target label's op1, not a distance.
        ws_write_format(cb, ctx, "\tjump*\t\tL%d\n", static_cast<int>(ins->label->op1));
        break;
      case WS_ASM_P_TJUMP:
        ws_write_format(cb, ctx, "\ttjump*\t\tL%d\n", static_cast<int>(ins->label->op1));
        break;
      case WS_ASM_P_CALL:
        ws_write_format(cb, ctx, "\tcall*\t\t%s\n", FunctionName(c, ins->op1));
        break;
      case WS_ASM_P_CALL_LIB: {
        const char* library;
        const char* function;
        ws_stdlib_names(static_cast<uint16_t>(ins->op2), static_cast<uint8_t>(ins->op1), &library, &function);
        ws_write_format(cb, ctx, "\tcall_lib*\t%s.%s\n", library ? library : "???", function ? function : "???");
        break;
      }
      case WS_ASM_P_CALL_URL:
        ws_write_format(cb, ctx, "\tcall_url*\t%u %u %u\n", ins->op1, ins->op2, ins->op3);
        break;
      case WS_ASM_P_LOAD_VAR:
        ws_write_format(cb, ctx, "\tload_var*\t%u\n", ins->op1);
        break;
      case WS_ASM_P_STORE_VAR:
        ws_write_format(cb, ctx, "\tstore_var*\t%u\n", ins->op1);
        break;
      case WS_ASM_P_INCR_VAR:
        ws_write_format(cb, ctx, "\tincr_var*\t%u\n", ins->op1);
        break;
      case WS_ASM_P_LOAD_CONST:
        ws_write_format(cb, ctx, "\tload_const*\t%u\n", ins->op1);
        break;
      case WS_ASM_ADD_ASG:
      case WS_ASM_SUB_ASG:
        ws_write_format(cb, ctx, "\t%s\t\t%u\n", ws_asm_name(ins->type), ins->op1);
        break;
      default: {
        // Any other code prints its plain table name; a code with no table entry is a fatal error.
        const char* name = ins->type <= 0xFF ? kTable.slot[ins->type].name : nullptr;
        if (name == nullptr) ws_fatal_error("ws_asm_print(): unknown operand 0x%x", ins->type);
        ws_write_format(cb, ctx, "\t%s\n", name);
        break;
      }
    }
  }
}

void ws_asm_dump(ws_compiler* c) {
  ws_output_fn cb = c->params.stdout_cb;
  void* ctx = c->params.stdout_cb_context;
  for (const ws_asm_ins* ins = c->asm_head; ins; ins = ins->next) {
    // Labels take no bytes, so they get no line.
    if (ins->type == WS_ASM_P_LABEL) continue;
    const unsigned t = ins->type;
    // Subtracting 1 turns the assembler's offsets, which start at 1, into byte addresses that
    // start at 0.
    const uint32_t at = ins->offset - 1;  // positions count from 1
    const char* name = ws_asm_name(t);
    ws_write_format(cb, ctx, "%4x:\t%-16s", at, name ? name : "???");
    if (IsForwardJump(t)) {
      // The forward target is start plus size plus distance, matching ShrinkPass: a 2-byte jump at
      // 0x10 with distance 5 shows 0x17.
      ws_write_format(cb, ctx, "%x\n", at + ws_asm_size(t) + ins->op2);
    } else if (IsBackwardJump(t)) {
      // The backward target is start minus distance, matching how ShrinkPass measured it.
      ws_write_format(cb, ctx, "%x\n", at - ins->op2);
    } else if (t == WS_ASM_CALL_LIB || t == WS_ASM_CALL_LIB_S || t == WS_ASM_CALL_LIB_W) {
      const char* library;
      const char* function;
      // A library call shows library.function names when the pair is known, otherwise the raw
      // library id and function index.
      if (ws_stdlib_names(static_cast<uint16_t>(ins->op2), static_cast<uint8_t>(ins->op1), &library, &function))
        ws_write_format(cb, ctx, "%s.%s\n", library, function);
      else
        ws_write_format(cb, ctx, "%d.%d\n", static_cast<int>(ins->op2), static_cast<int>(ins->op1));
    } else if (t == WS_ASM_CALL_URL || t == WS_ASM_CALL_URL_W) {
      ws_write_format(cb, ctx, "%d.%d %d\n", static_cast<int>(ins->op1), static_cast<int>(ins->op2),
                      static_cast<int>(ins->op3));
    } else if (t == WS_ASM_CALL || t == WS_ASM_LOAD_VAR || t == WS_ASM_STORE_VAR || t == WS_ASM_INCR_VAR ||
               t == WS_ASM_DECR_VAR || t == WS_ASM_LOAD_CONST || t == WS_ASM_LOAD_CONST_W || t == WS_ASM_ADD_ASG ||
               t == WS_ASM_SUB_ASG || t == WS_ASM_LOAD_VAR_S || t == WS_ASM_STORE_VAR_S ||
               t == WS_ASM_LOAD_CONST_S || t == WS_ASM_INCR_VAR_S || t == WS_ASM_CALL_S) {
      ws_write_format(cb, ctx, "%d\n", static_cast<int>(ins->op1));
    } else {
      ws_write_text(cb, ctx, "\n");
    }
  }
}
