// Fuzz target for the WMLScript parser: arbitrary bytes are lexed and parsed
// into syntax trees with pragma and function records. The parse must end
// with consistent error flags (a unit without functions is always an error),
// and everything it built is released, so leaks and stray lexer blocks show.
// Messages are discarded. Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_stream.h"
#include "gateway/compilers/wmlscript/ws_tree.h"
#include "gateway/compilers/wmlscript/ws_unit.h"

namespace {

void Discard(const char*, size_t, void*) {}
void DiscardPragma(const ws_utf8_string*, const ws_utf8_string*, const ws_utf8_string*, void*) {}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ws_compiler_params params{};
  params.stdout_cb = Discard;
  params.stderr_cb = Discard;
  params.meta_name_cb = DiscardPragma;
  params.meta_http_equiv_cb = DiscardPragma;
  ws_compiler* compiler = ws_compiler_create(&params);
  Check(compiler != nullptr);
  ws_stream* input = ws_stream_from_memory(data, size);
  Check(input != nullptr);
  Check(ws_unit_begin(compiler, "fuzz", input));
  ws_parse(compiler);
  ws_lexer_free_all(compiler);
  Check(compiler->num_functions > 0 || compiler->errors != 0);
  Check(compiler->num_functions == compiler->num_extern_functions + compiler->num_local_functions);
  if (compiler->errors == 0) {
    for (size_t i = 0; i < compiler->num_functions; ++i) Check(compiler->functions[i].block != nullptr);
  }
  ws_unit_release(compiler);
  ws_stream_close(input);
  ws_compiler_destroy(compiler);
  return 0;
}
