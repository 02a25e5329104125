// Fuzz target for the whole WMLScript compiler: arbitrary bytes are compiled
// with flags taken from the first two bytes (string character set, sorting,
// each optimiser pass, listings). Every input must end with a result code;
// a success must carry well-formed byte code that starts with the version
// and whose size field counts the rest; the compiler object is reused for a
// second compilation, which must give the same result and bytes. Messages
// are discarded. Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gateway/compilers/wmlscript/ws.h"

namespace {

void Discard(const char*, size_t, void*) {}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t flags = 0;
  if (size >= 2) {
    flags = static_cast<uint32_t>((data[0] << 8) | data[1]) &
            (WS_FLAG_STRINGS_ISO_8859_1 | WS_FLAG_NO_FUNCTION_SORTING | WS_FLAG_NO_OPT_PEEPHOLE |
             WS_FLAG_NO_OPT_JUMPS_TO_JUMPS | WS_FLAG_NO_OPT_JUMPS_TO_NEXT | WS_FLAG_NO_OPT_DEAD_CODE |
             WS_FLAG_NO_OPT_TOBOOL | WS_FLAG_VERBOSE | WS_FLAG_PRINT_SYMBOLIC_ASSEMBLER | WS_FLAG_PRINT_ASSEMBLER);
    data += 2;
    size -= 2;
  }
  ws_compiler_params params{};
  params.flags = flags;
  params.stdout_cb = Discard;
  params.stderr_cb = Discard;
  ws_compiler* compiler = ws_compiler_create(&params);
  Check(compiler != nullptr);
  std::vector<unsigned char> first;
  int first_result = -1;
  for (int round = 0; round < 2; ++round) {
    unsigned char* out = nullptr;
    size_t len = 0;
    const ws_result result = ws_compile_buffer(compiler, "fuzz", data, size, &out, &len);
    Check(result >= WS_OK && result <= WS_ERROR && result != WS_ERROR_IO);
    if (result == WS_OK) {
      Check(out != nullptr && len >= 6 && out[0] == 0x01);
      uint32_t body = 0;
      size_t n = 1;
      while (n < len && n <= 5) {
        body = (body << 7) | (out[n] & 0x7F);
        if (!(out[n++] & 0x80)) break;
      }
      Check(body == len - n);
    } else {
      Check(out == nullptr);
    }
    if (round == 0) {
      first_result = result;
      if (out) first.assign(out, out + len);
    } else {
      Check(result == first_result);
      Check(len == first.size() && (len == 0 || std::memcmp(out, first.data(), len) == 0));
    }
    ws_bytecode_free(out);
  }
  ws_compiler_destroy(compiler);
  return 0;
}
