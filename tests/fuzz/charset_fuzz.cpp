// libFuzzer target for the in-place charset conversions. The first input bytes
// choose the conversion, the buffer size (kept short so cuts happen often) and
// the charset; the rest is the text. Each buffer is allocated at exactly its
// size so that AddressSanitizer sees any write past it, and every result is
// checked: NUL inside the buffer, valid UTF-8 from ConvertToUTF8, and UCS-2
// text that comes back unchanged through UTF-8.
// Single-threaded; no locks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/core/charset.h"

namespace {

const char* const kCharsets[] = {
    "iso-8859-1", "utf-8",  "shift_jis", "koi8-r", "iso-2022-jp", "euc-jp", "big5",   "gbk",
    "euc-kr",     "utf-7",  "utf-16",    "1251",   "iso-8859-5",  "latin1", "65001",  "iso-2022-kr",
};

void Check(bool ok) {
  if (!ok) abort();
}

// True when bytes are well-formed UTF-8 (shortest forms, no surrogates).
bool ValidUtf8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, code = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10FFFF))) return false;
    if (code >= 0xD800 && code < 0xE000) return false;
    i += len;
  }
  return true;
}

// A heap buffer of exactly size bytes holding the start of text.
std::vector<char> Buffer(const uint8_t* text, size_t length, size_t size) {
  std::vector<char> buffer(size);
  if (size) std::memcpy(buffer.data(), text, length < size ? length : size);
  if (length < size) buffer[length] = '\0';
  return buffer;
}

void FuzzConvertToUTF8(const uint8_t* text, size_t length, size_t size, const char* charset) {
  std::vector<char> buffer = Buffer(text, length, size);
  const std::vector<char> before = buffer;
  if (!ConvertToUTF8(buffer.data(), buffer.size(), charset)) {
    Check(buffer == before);
    return;
  }
  const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
  Check(nul != nullptr);
  size_t n = static_cast<size_t>(static_cast<const char*>(nul) - buffer.data());
  Check(ValidUtf8(reinterpret_cast<const unsigned char*>(buffer.data()), n));
}

void FuzzUTF8ToCP1252(const uint8_t* text, size_t length, size_t size) {
  std::vector<char> buffer = Buffer(text, length, size);
  size_t in = buffer.empty() ? 0 : strnlen(buffer.data(), buffer.size());
  if (!UTF8ToCP1252(buffer.data(), buffer.size())) {
    Check(size == 0);
    return;
  }
  Check(strnlen(buffer.data(), buffer.size()) <= in && std::memchr(buffer.data(), '\0', buffer.size()));
}

void FuzzUTF8ToUCS2(const uint8_t* text, size_t length, size_t size) {
  std::string nul_terminated(reinterpret_cast<const char*>(text), length);
  std::vector<uint16_t> out(size);
  UTF8ToUCS2(nul_terminated.c_str(), out.data(), out.size());
  if (size == 0) return;
  size_t n = 0;
  while (n < size && out[n]) ++n;
  Check(n < size);
}

// UCS-2 text (no surrogates, no 0) through UTF-8 and back must be unchanged
// as far as the UTF-8 output had room.
void FuzzUCS2RoundTrip(const uint8_t* text, size_t length, size_t size) {
  std::vector<uint16_t> units;
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint16_t u = static_cast<uint16_t>(text[i] | text[i + 1] << 8);
    if (u >= 0xD800 && u < 0xE000) u = 0xE000;
    if (u == 0) u = 1;
    units.push_back(u);
  }
  units.push_back(0);
  std::vector<char> utf8(size);
  UCS2ToUTF8(units.data(), utf8.data(), utf8.size());
  if (size == 0) return;
  const void* nul = std::memchr(utf8.data(), '\0', utf8.size());
  Check(nul != nullptr);
  size_t bytes = static_cast<size_t>(static_cast<const char*>(nul) - utf8.data());
  Check(ValidUtf8(reinterpret_cast<const unsigned char*>(utf8.data()), bytes));

  std::vector<uint16_t> back(units.size());
  UTF8ToUCS2(utf8.data(), back.data(), back.size());
  size_t n = 0;
  while (back[n]) {
    Check(back[n] == units[n]);
    ++n;
  }
  // Stopped only where the next character no longer fitted.
  const size_t next = units[n] < 0x80 ? 1 : units[n] < 0x800 ? 2 : 3;
  Check(units[n] == 0 || bytes + next + 1 > size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0] & 3;
  const size_t buffer_size = data[1] % 48;
  const char* charset = kCharsets[data[2] % (sizeof kCharsets / sizeof kCharsets[0])];
  const uint8_t* text = data + 3;
  const size_t length = size - 3;
  switch (mode) {
    case 0: FuzzConvertToUTF8(text, length, buffer_size, charset); break;
    case 1: FuzzUTF8ToCP1252(text, length, buffer_size); break;
    case 2: FuzzUTF8ToUCS2(text, length, buffer_size); break;
    default: FuzzUCS2RoundTrip(text, length, buffer_size); break;
  }
  return 0;
}
