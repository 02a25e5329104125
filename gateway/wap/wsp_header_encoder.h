// WSP header encoder: turns the HTTP response headers that the gateway
// received (or built itself) into WSP binary headers for a WAP 1.x Reply,
// encodes the Content-Type value with its parameters and writes the WSP
// integer encodings for the Connect and method handlers. Selective: the
// headers a WAP 1.x browser uses are encoded, application headers of the
// prefixes J-, A- and X- pass as text, everything else is dropped. WDP
// workers call in concurrently; only arguments and a settings snapshot are
// read, no lock is taken but the debug log's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Header codes the encoder writes.
inline constexpr uint8_t kWSPAcceptRangesCode = 0x84;
inline constexpr uint8_t kWSPCacheControlCode = 0x88;
inline constexpr uint8_t kWSPContentBaseCode = 0x8A;
inline constexpr uint8_t kWSPContentRangeCode = 0x90;
inline constexpr uint8_t kWSPContentRangeCode13 = 0xBE;  // encoding level 3 and above
inline constexpr uint8_t kWSPDateCode = 0x92;
inline constexpr uint8_t kWSPEtagCode = 0x93;
inline constexpr uint8_t kWSPExpiresCode = 0x94;
inline constexpr uint8_t kWSPIfModifiedSinceCode = 0x97;
inline constexpr uint8_t kWSPLocationCode = 0x9C;
inline constexpr uint8_t kWSPLastModifiedCode = 0x9D;
inline constexpr uint8_t kWSPPragmaCode = 0x9F;
inline constexpr uint8_t kWSPProxyAuthenticateCode = 0xA0;
inline constexpr uint8_t kWSPRefererCode = 0xA4;
inline constexpr uint8_t kWSPWWWAuthenticateCode = 0xAD;
inline constexpr uint8_t kWSPSetCookieCode = 0xC1;

// Limits of the encoded texts (characters).
inline constexpr size_t kWSPRealmMax = 249;
inline constexpr size_t kWSPCookieNameMax = 249;
inline constexpr size_t kWSPCookieValueMax = 1023;
inline constexpr size_t kWSPContentTypeParameterMax = 250;

// The Integer-value written for a charset name that has no code.
inline constexpr uint32_t kWSPUnknownCharset = 0xFFFFFFFFu;

// Lowest encoding level whose clients get WSP Set-Cookie headers and the
// newer Content-Range code.
inline constexpr int kWSPEncodingLevelSetCookie = 3;

// ---- Integer writers; each appends to out. ----

// Uintvar: 7-bit groups, most significant first, high bit on all but the
// last byte; 0 is the single byte 0x00.
void WSPWriteUintvar(std::vector<uint8_t>& out, uint32_t value);

// Long-integer: a count byte (1 to 4) and as few big-endian bytes as hold the
// value; 0 is 0x01 0x00.
void WSPWriteLongInteger(std::vector<uint8_t>& out, uint32_t value);

// Integer-value: up to 127 a Short-integer (value OR 0x80), else a Long-integer.
void WSPWriteInteger(std::vector<uint8_t>& out, uint32_t value);

// Value-length of length bytes: one byte up to 30, else 31 and a uintvar.
void WSPWriteValueLength(std::vector<uint8_t>& out, uint32_t length);

// ---- Encoding. ----

// Appends the WSP encoding of every header line of text (length bytes, from
// the first header line on; a NUL ends it early) to out. level is the
// client's WSP encoding version level (1 to 4). Headers that cannot be
// encoded are left out; nothing fails.
void WSPEncodeHeaders(const char* text, size_t length, std::vector<uint8_t>& out, int level);

// Appends the Content-type-value of the content type text (media type and
// parameters as in an HTTP Content-Type value; "" stands for "*/*").
void WSPEncodeContentType(std::string_view text, std::vector<uint8_t>& out);

// Seconds since 1970-01-01 00:00:00 GMT of an HTTP date text read as UTC;
// -1 when the time does not fit a signed 32-bit number.
int64_t WSPHttpDateSeconds(const char* text);
