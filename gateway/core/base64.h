// Base64 with the standard alphabet of RFC 4648 and "=" padding, no line
// breaks: the encoder for HTTP Basic credentials and a lenient decoder for the
// credentials that clients send. Every function takes the size of its output
// buffer and never writes past it; the *Size helpers give the size that always
// suffices. Pure functions: no shared state, no locks.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Output bytes that Base64Encode needs for length input bytes:
// 4 * ceil(length / 3) characters and a NUL; 0 when that does not fit in size_t.
constexpr size_t Base64EncodedSize(size_t length) {
  const size_t groups = length / 3 + (length % 3 != 0);
  return groups > (static_cast<size_t>(-1) - 1) / 4 ? 0 : 4 * groups + 1;
}

// Output bytes that Base64Decode may need for a text of textLength characters:
// three bytes per full group of four, one less than the group's characters for a
// trailing group of 2 or 3, and a NUL (floor(3 * textLength / 4) + 1).
constexpr size_t Base64DecodedSize(size_t textLength) {
  const size_t rest = textLength % 4;
  return 3 * (textLength / 4) + (rest > 1 ? rest - 1 : 0) + 1;
}

// Writes the padded base64 form of exactly length bytes at data and a NUL to out
// (outSize bytes) -> characters written, without the NUL; -1 when outSize is below
// Base64EncodedSize(length), out then holds "" (nothing when outSize is 0).
ptrdiff_t Base64Encode(const void* data, char* out, size_t length, size_t outSize);

// Base64Encode of the NUL-terminated text without its NUL (null counts as "").
ptrdiff_t Base64EncodeString(const char* text, char* out, size_t outSize);

// Decodes the NUL-terminated text (null counts as "") into out (outSize bytes)
// -> bytes written before the final NUL; -1 when they do not all fit, out then
// holds the leading bytes that fit and a NUL (nothing when outSize is 0).
// Lenient: the text is read in groups of four characters (the last may be
// shorter). The first character of a group is taken as is (outside the alphabet
// it counts as 63); the group yields one byte when its second character is in
// the alphabet, a second when the third is too, a third when the fourth is too.
// "=" and every other character outside the alphabet end their group's bytes;
// decoding goes on with the next group. out is NUL-terminated after every group.
// Base64DecodedSize(strlen(text)) bytes always suffice.
ptrdiff_t Base64Decode(const char* text, char* out, size_t outSize);

// The base64 form of bytes (any bytes, NUL included).
std::string Base64EncodeText(std::string_view bytes);

// The bytes that Base64Decode gives for every character of text; a NUL inside
// text counts as one more character outside the alphabet instead of ending it.
std::string Base64DecodeText(std::string_view text);
