// Base64 (RFC 4648 alphabet, "=" padding, no line breaks). The encoder turns
// each three bytes into four characters and pads a trailing partial group; the
// lenient decoder turns each group of four characters into the bytes that its
// valid characters allow. Both check the output size before every write.
// Pure functions on the caller's buffers: no shared state, no locks.
#include "gateway/core/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// 0..63 for a character of the alphabet, kInvalid for "=" and every other one.
int Value(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

// Encodes length bytes into out, which holds at least Base64EncodedSize(length).
size_t EncodeInto(const unsigned char* in, size_t length, char* out) {
  char* p = out;
  for (; length >= 3; in += 3, length -= 3) {
    const uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (length != 0) {
    const uint32_t v = uint32_t(in[0]) << 16 | (length == 2 ? uint32_t(in[1]) << 8 : 0);
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = length == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  *p = 0;
  return static_cast<size_t>(p - out);
}

// Decodes the length characters at text into out (outSize bytes); the result
// convention is Base64Decode's.
ptrdiff_t DecodeInto(const char* text, size_t length, char* out, size_t outSize) {
  if (outSize == 0) return -1;
  const size_t limit = outSize - 1;  // bytes that fit before the final NUL
  size_t pos = 0;
  out[0] = 0;
  for (size_t i = 0; i < length; i += 4) {
    const char* group = text + i;
    const size_t count = length - i < 4 ? length - i : 4;

    unsigned char bytes[3];
    size_t made = 0;
    int v0 = Value(group[0]);
    if (v0 == kInvalid) v0 = 63;  // the first character is not tested
    const int v1 = count > 1 ? Value(group[1]) : kInvalid;
    if (v1 != kInvalid) {
      bytes[made++] = static_cast<unsigned char>(v0 << 2 | v1 >> 4);
      const int v2 = count > 2 ? Value(group[2]) : kInvalid;
      if (v2 != kInvalid) {
        bytes[made++] = static_cast<unsigned char>((v1 & 15) << 4 | v2 >> 2);
        const int v3 = count > 3 ? Value(group[3]) : kInvalid;
        if (v3 != kInvalid) bytes[made++] = static_cast<unsigned char>((v2 & 3) << 6 | v3);
      }
    }

    for (size_t j = 0; j < made; ++j) {
      if (pos == limit) {
        out[pos] = 0;
        return -1;
      }
      out[pos++] = static_cast<char>(bytes[j]);
    }
    out[pos] = 0;
  }
  return static_cast<ptrdiff_t>(pos);
}

}  // namespace

ptrdiff_t Base64Encode(const void* data, char* out, size_t length, size_t outSize) {
  const size_t need = Base64EncodedSize(length);
  if (need == 0 || outSize < need) {
    if (outSize != 0) out[0] = 0;
    return -1;
  }
  return static_cast<ptrdiff_t>(EncodeInto(static_cast<const unsigned char*>(data), length, out));
}

ptrdiff_t Base64EncodeString(const char* text, char* out, size_t outSize) {
  if (!text) text = "";
  return Base64Encode(text, out, std::strlen(text), outSize);
}

ptrdiff_t Base64Decode(const char* text, char* out, size_t outSize) {
  if (!text) text = "";
  return DecodeInto(text, std::strlen(text), out, outSize);
}

std::string Base64EncodeText(std::string_view bytes) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  const ptrdiff_t n = Base64Encode(bytes.data(), out.data(), bytes.size(), out.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string Base64DecodeText(std::string_view text) {
  std::string out(Base64DecodedSize(text.size()), '\0');
  const ptrdiff_t n = DecodeInto(text.data(), text.size(), out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}
