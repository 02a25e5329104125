// The compiler object's life and the public helpers: creation with the
// parameters' defaults, destruction, result texts and the release of byte
// code. Called by whichever thread owns the compiler object; no lock.
#include <cstdio>
#include <cstring>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_bc.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_mem.h"

ws_compiler* ws_compiler_create(const ws_compiler_params* params) noexcept {
  auto* compiler = static_cast<ws_compiler*>(ws_calloc(1, sizeof(ws_compiler)));
  if (compiler == nullptr) return nullptr;
  compiler->marker = kWsCompilerMarker;
  if (params) compiler->params = *params;
  if (compiler->params.stdout_cb == nullptr) {
    compiler->params.stdout_cb = ws_stdout_writer;
    compiler->params.stdout_cb_context = stdout;
  }
  if (compiler->params.stderr_cb == nullptr) {
    compiler->params.stderr_cb = ws_stdout_writer;
    compiler->params.stderr_cb_context = stderr;
  }
  compiler->linenum = 1;
  ws_buffer_init(&compiler->byte_code);
  return compiler;
}

void ws_compiler_destroy(ws_compiler* compiler) noexcept { ws_free(compiler); }

const char* ws_result_text(int result) noexcept {
  switch (result) {
    case WS_OK:
      return "success";
    case WS_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case WS_ERROR_SYNTAX:
      return "syntax error";
    case WS_ERROR_INVALID:
      return "compile error";
    case WS_ERROR_IO:
      return "IO error";
    case WS_ERROR:
      return "error";
    default:
      return "unknown result code";
  }
}

void ws_bytecode_free(unsigned char* byte_code) noexcept { ws_bytecode_release(byte_code); }
