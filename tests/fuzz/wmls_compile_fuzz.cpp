// Fuzz target for wmlsCompile, the door through which every WMLScript source
// of an origin server reaches the compiler. The first input byte picks the
// device's UTF-8 flag and the output capacity (ample, tight or tiny); the
// rest is the source (8-bit, or UTF-16 when it begins with FF FE), kept in a
// heap block of exactly its size with no terminator, so that a read past its
// end hits the address sanitizer; the output block is exactly the capacity.
// Checked: the result fits the capacity and equals the stored length, a
// non-empty result is byte code that starts with the version and whose size
// field counts the rest, the same input compiles to the same bytes, and no
// heap block of the gateway is left behind. Single-threaded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/compilers/wmls/wmls_compile.h"
#include "gateway/core/heap.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Debug lines are formatted and then dropped.
void IgnoreDebugLine(const char* line) { Check(std::strlen(line) < 512); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  wmlSetDebugSink(IgnoreDebugLine);
  const int utf8 = data[0] & 1;
  const size_t length = size - 1;
  size_t capacity = 4 * length + 2048;
  if (data[0] & 2) capacity = length / 2;
  if (data[0] & 4) capacity = data[0] >> 3;
  auto source = std::make_unique<char[]>(length ? length : 1);
  if (length) std::memcpy(source.get(), data + 1, length);

  const uint32_t blocks = MemoryBlockCount.load();
  std::vector<uint8_t> first;
  for (int round = 0; round < 2; ++round) {
    auto out = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
    uint32_t stored = 1;
    const uint32_t n = wmlsCompile(source.get(), length, out.get(), capacity, &stored, 3, utf8);
    Check(n == stored && n <= capacity);
    if (n > 0) {
      Check(n >= 6 && out[0] == 0x01);
      uint32_t body = 0;
      size_t i = 1;
      while (i < n && i <= 5) {
        body = (body << 7) | (out[i] & 0x7F);
        if (!(out[i++] & 0x80)) break;
      }
      Check(body == n - i);
    }
    if (round == 0)
      first.assign(out.get(), out.get() + n);
    else
      Check(first.size() == n && (n == 0 || std::memcmp(first.data(), out.get(), n) == 0));
  }
  Check(MemoryBlockCount.load() == blocks);
  return 0;
}
