// The compile driver: ws_compile_buffer and the unit driver that runs the
// phases (parse, function sorting, then per function linearisation,
// optimiser, assembler), encodes the byte code and releases everything on
// every path. Runs on the thread that owns the compiler object; no lock. An
// internal inconsistency ends the compilation with result 5, never the process.
#include <algorithm>
#include <cstring>
#include <new>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_asm.h"
#include "gateway/compilers/wmlscript/ws_bc.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_hash.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_linearize.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_stream.h"
#include "gateway/compilers/wmlscript/ws_tree.h"
#include "gateway/compilers/wmlscript/ws_unit.h"

namespace {

constexpr size_t kFunctionPoolBlock = 102400;
// Units with more functions than this are sorted by use count.
constexpr size_t kSortThreshold = 7;

// Result of the error flags: out of memory, syntax, compile error, else 5.
ws_result ResultOfFlags(const ws_compiler* c) {
  if (c->errors & WS_ERROR_B_MEMORY) return WS_ERROR_OUT_OF_MEMORY;
  if (c->errors & WS_ERROR_B_SYNTAX) return WS_ERROR_SYNTAX;
  if (c->errors & WS_ERROR_B_SEMANTIC) return WS_ERROR_INVALID;
  return WS_ERROR;
}

// Orders the function records by use count (higher first, equal counts by
// declaration index) and renumbers them and their table entries.
void SortFunctions(ws_compiler* c) {
  ws_report_verbose(c, "optimize: sorting functions");
  for (size_t i = 0; i < c->num_functions; ++i) {
    const auto* ref = static_cast<ws_func_ref*>(ws_hash_find(c->functions_hash, c->functions[i].name));
    c->functions[i].usage_count = ref ? ref->usage_count : 0;
  }
  std::stable_sort(c->functions, c->functions + c->num_functions, [](const ws_func_entry& a, const ws_func_entry& b) {
    if (a.usage_count != b.usage_count) return a.usage_count > b.usage_count;
    return a.findex < b.findex;
  });
  for (size_t i = 0; i < c->num_functions; ++i) {
    c->functions[i].findex = static_cast<uint8_t>(i);
    auto* ref = static_cast<ws_func_ref*>(ws_hash_find(c->functions_hash, c->functions[i].name));
    if (ref) ref->findex = static_cast<uint8_t>(i);
  }
}

// Releases the state of the current function.
void EndFunction(ws_compiler* c) {
  ws_buffer_uninit(&c->byte_code);
  ws_hash_destroy(c->variables_hash);
  c->variables_hash = nullptr;
  ws_pool_destroy(c->pool_asm);
  c->pool_asm = nullptr;
  c->asm_head = c->asm_tail = nullptr;
  c->loops = nullptr;
}

// Compiles one function into the byte-code object -> true, or false when the
// compilation stops (the flags tell why).
bool CompileFunction(ws_compiler* c, const ws_func_entry& f) {
  ws_report_verbose(c, "linearizing function `%s'...", f.name);
  c->pool_asm = ws_pool_create(kFunctionPoolBlock);
  c->variables_hash = ws_hash_create(ws_hash_free_value, nullptr);
  c->next_label = 0;
  c->asm_head = c->asm_tail = nullptr;
  c->num_variables = 0;
  c->loops = nullptr;
  ws_buffer_init(&c->byte_code);
  if (c->pool_asm == nullptr || c->variables_hash == nullptr) {
    ws_report_out_of_memory(c);
    return false;
  }

  const size_t num_params = f.params ? f.params->num_items : 0;
  for (ws_list_item* i = f.params ? f.params->head : nullptr; i; i = i->next) {
    const auto* p = static_cast<ws_formal_parm*>(i->data);
    if (p && p->name) ws_var_declare(c, p->line, p->name);
  }
  if (num_params > 255) ws_report_error(c, f.line, "too many parameters");
  if (c->errors) return false;

  for (ws_list_item* i = f.block ? f.block->head : nullptr; i; i = i->next) {
    ws_stmt_linearize(c, static_cast<ws_stmt*>(i->data));
    if (c->errors) return false;
  }

  ws_opt_run(c);
  if (c->params.flags & WS_FLAG_PRINT_SYMBOLIC_ASSEMBLER) ws_asm_print(c);
  if (c->errors) return false;

  ws_asm_linearize(c);
  if (c->errors) return false;
  if (c->params.flags & WS_FLAG_PRINT_ASSEMBLER) ws_asm_dump(c);

  const unsigned num_locals = c->num_variables - static_cast<unsigned>(num_params);
  if (num_locals > 255) {
    ws_report_error(c, f.line, "too many local variables");
    return false;
  }
  uint8_t index = 0;
  const int r = ws_bc_append_function(c->bc, &index, f.externp ? f.name : nullptr, static_cast<uint8_t>(num_params),
                                      static_cast<uint8_t>(num_locals),
                                      static_cast<uint32_t>(ws_buffer_len(&c->byte_code)),
                                      ws_buffer_ptr(&c->byte_code));
  if (r != 1) {
    ws_report_out_of_memory(c);
    return false;
  }
  EndFunction(c);
  return true;
}

ws_result CompileUnit(ws_compiler* c, const char* input_name, ws_stream* input, unsigned char** output,
                      size_t* output_len) {
  if (!ws_unit_begin(c, input_name, input)) return WS_ERROR_OUT_OF_MEMORY;
  ws_parse(c);
  ws_lexer_free_all(c);
  if (c->errors) return ResultOfFlags(c);

  if (!(c->params.flags & WS_FLAG_NO_FUNCTION_SORTING) && c->num_functions > kSortThreshold) SortFunctions(c);

  for (size_t i = 0; i < c->num_functions; ++i) {
    if (!CompileFunction(c, c->functions[i])) return ResultOfFlags(c);
  }

  if (!ws_bc_encode(c->bc, output, output_len)) return WS_ERROR_OUT_OF_MEMORY;
  return WS_OK;
}

}  // namespace

ws_result ws_compile_buffer(ws_compiler* compiler, const char* input_name, const unsigned char* data, size_t len,
                            unsigned char** output, size_t* output_len) noexcept {
  if (compiler == nullptr || compiler->marker != kWsCompilerMarker) return WS_ERROR;
  ws_stream* input = ws_stream_from_memory(data, len);
  if (input == nullptr) return WS_ERROR_OUT_OF_MEMORY;
  ws_result result;
  try {
    result = CompileUnit(compiler, input_name, input, output, output_len);
  } catch (const ws_fatal_exception&) {
    result = WS_ERROR;
  } catch (const std::bad_alloc&) {
    result = WS_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    result = WS_ERROR;
  }
  ws_unit_release(compiler);
  ws_stream_close(input);
  return result;
}
