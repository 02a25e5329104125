// Creation and release of the per-compilation state (see ws_unit.h). Runs on
// the compiling thread at the start and on every end of a compilation.
#include "gateway/compilers/wmlscript/ws_unit.h"

#include "gateway/compilers/wmlscript/ws_bc.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_hash.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_tree.h"

namespace {
constexpr size_t kTreePoolBlock = 1048576;
}

// Every field is reset before anything is allocated, and all four objects are created even after
// one has failed; the check below then reports out of memory once, and the objects that were made
// stay set in c.
bool ws_unit_begin(ws_compiler* c, const char* input_name, ws_stream* input) {
  c->input = input;
  // A null name is stored as an empty string, so input_name is never null after this.
  c->input_name = input_name ? input_name : "";
  c->linenum = 1;
  c->errors = 0;
  c->num_errors = 0;
  c->last_syntax_error_line = 0;
  c->num_extern_functions = 0;
  c->num_local_functions = 0;
  c->next_label = 0;
  c->asm_head = c->asm_tail = nullptr;
  c->num_variables = 0;
  c->loops = nullptr;
  c->parser_alloc_failed = false;

  c->pool_stree = ws_pool_create(kTreePoolBlock);
  c->pragma_use_hash = ws_hash_create(ws_hash_free_value, nullptr);
  c->functions_hash = ws_hash_create(ws_hash_free_value, nullptr);
  // The ISO-8859-1 strings flag picks which of the two values ws_bc_new receives.
  c->bc = ws_bc_new((c->params.flags & WS_FLAG_STRINGS_ISO_8859_1) ? 4 : 106);
  if (c->pool_stree && c->pragma_use_hash && c->functions_hash && c->bc) return true;
  ws_report_out_of_memory(c);
  return false;
}

void ws_unit_release(ws_compiler* c) {
  ws_lexer_free_all(c);
  ws_pool_destroy(c->pool_stree);
  c->pool_stree = nullptr;
  ws_pool_destroy(c->pool_asm);
  c->pool_asm = nullptr;
  ws_hash_destroy(c->pragma_use_hash);
  c->pragma_use_hash = nullptr;
  // The function records are freed while functions_hash still exists; the table itself is
  // destroyed just after.
  ws_function_records_free(c);
  ws_hash_destroy(c->functions_hash);
  c->functions_hash = nullptr;
  ws_hash_destroy(c->variables_hash);
  c->variables_hash = nullptr;
  ws_bc_free(c->bc);
  c->bc = nullptr;
  ws_buffer_uninit(&c->byte_code);
  // The assembler list and the loop stack are only reset to null here, not walked.
  c->asm_head = c->asm_tail = nullptr;
  c->loops = nullptr;
  c->input = nullptr;
}
