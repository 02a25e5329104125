// wmlsCompile: prepares a WMLScript source for the compiler library (UTF-16
// with a byte-order mark becomes UTF-8), compiles it with a compiler object
// of its own whose messages are dropped, and copies the byte code into the
// caller's buffer when it fits. Runs on the caller's thread; no lock of its
// own. The library is fault-free by construction (bounded cursors, capacity
// on every write, iterative walks); a C++ exception that still escapes the
// compile steps is caught here, logged as "wmlsCompile Exception" and gives 0.
#include "gateway/compilers/wmls/wmls_compile.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/core/charset.h"
#include "gateway/core/heap.h"

namespace {

std::atomic<void (*)()> compile_hook{nullptr};

struct GWFreeBlock {
  void operator()(void* block) const { GWfree(block); }
};
struct DestroyCompiler {
  void operator()(ws_compiler* compiler) const { ws_compiler_destroy(compiler); }
};
struct FreeByteCode {
  void operator()(unsigned char* byte_code) const { ws_bytecode_free(byte_code); }
};

using Block = std::unique_ptr<char, GWFreeBlock>;

bool HasUtf16Mark(const char* source, size_t length) {
  return length >= 2 && static_cast<unsigned char>(source[0]) == 0xFF && static_cast<unsigned char>(source[1]) == 0xFE;
}

// The UTF-16LE source, mark included, as NUL-terminated UTF-8 in a GWmalloc
// block of 4n + 16 bytes (n: the 16-bit units before the first zero unit, or
// before the end of the source); null when memory runs out.
Block Utf16ToUtf8(const char* source, size_t length) {
  const size_t available = length / 2;
  size_t n = 0;
  while (n < available && (source[2 * n] != 0 || source[2 * n + 1] != 0)) ++n;
  Block units(static_cast<char*>(GWmalloc(2 * n + 2)));  // zero-filled: the last unit ends the text
  if (!units) return nullptr;
  auto* unit = reinterpret_cast<uint16_t*>(units.get());  // GWmalloc blocks are 16-byte aligned
  for (size_t i = 0; i < n; ++i)
    unit[i] = static_cast<uint16_t>(static_cast<unsigned char>(source[2 * i]) |
                                    static_cast<unsigned char>(source[2 * i + 1]) << 8);
  Block text(static_cast<char*>(GWmalloc(4 * n + 16)));
  if (text) UCS2ToUTF8(unit, text.get(), 4 * n);
  return text;
}

}  // namespace

void wmlsNoOutput(const char*, size_t, void*) {}

void wmlsSetCompileHookForTest(void (*hook)()) { compile_hook.store(hook); }

uint32_t wmlsCompile(const char* source, size_t source_length, uint8_t* out, size_t out_capacity,
                     uint32_t* out_length, uint8_t /*level*/, int utf8) noexcept {
  if (out_length) *out_length = 0;
  if (!source || !out) return 0;
  try {
    Block converted;
    const char* text = source;
    size_t text_length = strnlen(source, source_length);
    if (HasUtf16Mark(source, source_length)) {
      // The mark itself becomes EF BB BF, which the lexer refuses before any
      // function is read: such a source fails as a syntax error.
      converted = Utf16ToUtf8(source, source_length);
      if (converted) {
        text = converted.get();
        text_length = std::strlen(text);
      }
    }

    ws_compiler_params params{};
    params.flags = utf8 ? 0 : WS_FLAG_STRINGS_ISO_8859_1;
    params.stdout_cb = wmlsNoOutput;
    params.stderr_cb = wmlsNoOutput;
    std::unique_ptr<ws_compiler, DestroyCompiler> compiler(ws_compiler_create(&params));
    if (!compiler) {
      wmlDebugf("wmlsCompile Init failure");
      return 0;
    }

    wmlDebugf("Debug:  wmlsCompile pre-process");
    if (auto hook = compile_hook.load()) hook();
    unsigned char* code = nullptr;
    size_t code_length = 0;
    const ws_result result = ws_compile_buffer(compiler.get(), "", reinterpret_cast<const unsigned char*>(text),
                                               text_length, &code, &code_length);
    std::unique_ptr<unsigned char, FreeByteCode> byte_code(code);
    wmlDebugf("Debug:  wmlsCompile post-process");

    if (result != WS_OK || !byte_code) {
      wmlDebugf("wmlsCompile failed: %s", ws_result_text(result));
      return 0;
    }
    if (code_length > out_capacity || code_length > std::numeric_limits<uint32_t>::max()) {
      wmlDebugf("wmlsCompile failed: output buffer too small");
      return 0;
    }
    std::memcpy(out, byte_code.get(), code_length);
    const auto length = static_cast<uint32_t>(code_length);
    if (out_length) *out_length = length;
    return length;
  } catch (...) {
    wmlDebugf("wmlsCompile Exception");
    if (out_length) *out_length = 0;
    return 0;
  }
}
