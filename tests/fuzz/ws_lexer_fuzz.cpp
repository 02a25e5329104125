// Fuzz target for the WMLScript lexer: arbitrary bytes are cut into tokens
// until the end of input or a lexical error. Every token's value must be
// consistent with its kind, and every block the lexer hands out is released
// through the registry, so a leak or a stray block shows. Messages are
// discarded. Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_lexer.h"
#include "gateway/compilers/wmlscript/ws_stream.h"
#include "gateway/compilers/wmlscript/ws_utf8.h"

namespace {

void Discard(const char*, size_t, void*) {}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ws_compiler_params params{};
  params.stdout_cb = Discard;
  params.stderr_cb = Discard;
  ws_compiler* compiler = ws_compiler_create(&params);
  Check(compiler != nullptr);
  compiler->input_name = "fuzz";
  compiler->input = ws_stream_from_memory(data, size);
  Check(compiler->input != nullptr);
  unsigned last_line = 1;
  while (true) {
    ws_token_value value{};
    unsigned line = 0;
    const int kind = ws_next_token(&value, &line, compiler);
    if (kind <= 0) break;
    Check(line >= last_line && line <= compiler->linenum);
    last_line = line;
    if (kind == WS_TOK_IDENTIFIER) {
      Check(value.identifier != nullptr && std::strlen(value.identifier) > 0);
      ws_lexer_free_block(compiler, value.identifier);
    } else if (kind == WS_TOK_STRING) {
      size_t chars = 0;
      Check(ws_utf8_check(value.string->data, value.string->len, &chars) && chars == value.string->num_chars);
      ws_lexer_free_string(compiler, value.string);
    }
    Check(compiler->num_lexer_blocks == 0);
  }
  ws_lexer_free_all(compiler);
  ws_stream_close(compiler->input);
  ws_compiler_destroy(compiler);
  return 0;
}
