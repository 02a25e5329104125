// Fuzz target for the WML compiler, which compiles every deck an origin
// server sends. The first input byte picks the WML level, the device's UTF-8
// flag, the output capacity (ample, tight or tiny) and the default charset;
// the rest is the deck, kept in a heap block of exactly its size (no
// terminator) so that any read past its end hits the address sanitizer. The
// output block is exactly the capacity. Checked: the result fits the capacity
// and equals the stored length, a non-empty output is well-formed WBXML
// (balanced, strings terminated, table offsets valid), the same input compiles
// to the same bytes, and the http-equiv lines are terminated inside their
// buffer with no control character but their CR LF. Single-threaded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/core/settings.h"
#include "tests/compilers/wml/wbxml_check.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Debug lines are formatted and then dropped.
void IgnoreDebugLine(const char* line) { Check(std::strlen(line) < 512); }

constexpr uint32_t kCodePages[] = {0, 1252, 65001, 932};

void CheckHeaders(const char* headers, size_t size) {
  const size_t n = strnlen(headers, size);
  Check(n < size);
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(headers[i]);
    if (b == '\r') {
      Check(i + 1 < n && headers[i + 1] == '\n');
      ++i;
    } else {
      Check(b >= 32);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool once = (wmlSetDebugSink(IgnoreDebugLine), true);
  (void)once;
  const uint8_t control = data[0];
  const uint8_t level = control & 0x07;
  const int utf8 = (control >> 3) & 1;
  const size_t length = size - 1;

  GatewaySettings settings;
  settings.DefaultCharset = kCodePages[(control >> 6) & 3];
  PublishSettings(settings);

  std::unique_ptr<char[]> deck(new char[length ? length : 1]);
  std::memcpy(deck.get(), data + 1, length);

  size_t capacity = 3 * length + 2048;
  switch ((control >> 4) & 3) {
    case 1: capacity = length / 2 + 8; break;
    case 2: capacity = 1 + length % 16; break;
    default: break;
  }
  std::vector<uint8_t> out(capacity);
  uint32_t stored = 0xFFFFFFFF;
  const uint32_t result = wmlCompile(deck.get(), length, out.data(), capacity, &stored, level, utf8);
  Check(result == stored);
  Check(result <= capacity);
  if (result > 0) {
    out.resize(result);
    wbxml_check::Result check = wbxml_check::Check(out);
    Check(check.ok);
    std::vector<uint8_t> again(capacity);
    Check(wmlCompile(deck.get(), length, again.data(), capacity, nullptr, level, utf8) == result);
    Check(std::memcmp(again.data(), out.data(), result) == 0);
  }

  char headers[1024];
  headers[0] = '\0';
  wmlHttpEquivHeaders(deck.get(), length, headers, sizeof headers);
  CheckHeaders(headers, sizeof headers);
  return 0;
}
