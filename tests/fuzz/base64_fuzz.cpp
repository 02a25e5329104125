// Fuzz target for the base64 decoder, which reads credentials sent by clients.
// Arbitrary input is decoded as NUL-terminated text into a heap buffer of
// exactly Base64DecodedSize bytes and into a smaller one sized from the input,
// so that any write past the stated size hits the address sanitizer; the
// results must agree with each other and with the string form. The input bytes
// are also encoded and decoded back. Single-threaded, no shared state.
#include "gateway/core/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();
  const size_t textLength = std::strlen(text);

  // Full-size output: every byte fits and the result is NUL-terminated.
  const size_t full = Base64DecodedSize(textLength);
  auto out = std::make_unique<char[]>(full);
  const ptrdiff_t n = Base64Decode(text, out.get(), full);
  Check(n >= 0 && static_cast<size_t>(n) < full && out[n] == '\0');

  // A smaller output keeps a NUL-terminated prefix of the same bytes.
  const size_t small = size == 0 ? 0 : data[0] % (full + 1);
  auto part = std::make_unique<char[]>(small);
  const ptrdiff_t m = Base64Decode(text, part.get(), small);
  if (small == full) {
    Check(m == n);
  } else if (m < 0) {
    Check(small == 0 || (small - 1 < static_cast<size_t>(n) && part[small - 1] == '\0' &&
                         std::memcmp(part.get(), out.get(), small - 1) == 0));
  } else {
    Check(m == n && std::memcmp(part.get(), out.get(), static_cast<size_t>(n) + 1) == 0);
  }

  // The string form agrees when the input holds no NUL.
  if (textLength == size) {
    const std::string decoded = Base64DecodeText(input);
    Check(decoded.size() == static_cast<size_t>(n) && std::memcmp(decoded.data(), out.get(), decoded.size()) == 0);
  }

  // Encoding into exactly the stated size and decoding back gives the input.
  const size_t encodedSize = Base64EncodedSize(size);
  auto encoded = std::make_unique<char[]>(encodedSize);
  const ptrdiff_t e = Base64Encode(data, encoded.get(), size, encodedSize);
  Check(e >= 0 && static_cast<size_t>(e) == encodedSize - 1);
  auto back = std::make_unique<char[]>(Base64DecodedSize(static_cast<size_t>(e)));
  const ptrdiff_t b = Base64Decode(encoded.get(), back.get(), Base64DecodedSize(static_cast<size_t>(e)));
  Check(b == static_cast<ptrdiff_t>(size) && std::memcmp(back.get(), data, size) == 0);
  return 0;
}
