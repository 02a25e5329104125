// WSP header decoder: turns the binary headers that WAP 1.x phones send into
// HTTP header text for the gateway's outgoing requests, one kind of header per
// call (or every application header with a text value), decodes the
// Content-Type value that leads a Post's headers, and reads the WSP integer
// encodings for the Connect and method handlers. Called by WDP workers, any
// number at once; no state between calls. WSPDateLock is held around each
// date conversion and nothing but the debug log lock is taken under it.
//
// Every reader works on a cursor and the end of the block its caller decodes
// and never reads at or past that end: a value, text or length that would need
// bytes beyond it is absent. Decoded text never carries a control byte (CR,
// LF, NUL and the rest below 0x20, DEL) into the HTTP text: a value holding
// one is absent too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/wap/wsp_header_tables.h"

// Well-known header codes the decoder extracts, and the selector of every
// application header whose value is text.
inline constexpr uint8_t kWSPAccept = 0x80;
inline constexpr uint8_t kWSPAcceptCharset = 0x81;
inline constexpr uint8_t kWSPAcceptLanguage = 0x83;
inline constexpr uint8_t kWSPAuthorization = 0x87;
inline constexpr uint8_t kWSPIfModifiedSince = 0x97;
inline constexpr uint8_t kWSPProxyAuthorization = 0xA1;
inline constexpr uint8_t kWSPRange = 0xA3;
inline constexpr uint8_t kWSPReferer = 0xA4;
inline constexpr uint8_t kWSPUserAgent = 0xA9;
inline constexpr uint8_t kWSPProfile = 0xB5;
inline constexpr uint8_t kWSPCookie = 0xC2;
inline constexpr uint8_t kWSPEncodingVersion = 0xC3;
inline constexpr uint8_t kWSPApplicationHeaders = 0x20;

// Output sizes the callers use.
inline constexpr size_t kWSPHeaderOutSize = 8192;
inline constexpr size_t kWSPProxyAuthorizationOutSize = 500;
inline constexpr size_t kWSPContentTypeOutSize = 512;

// Work areas and caps of the value decoders (characters).
inline constexpr size_t kWSPCookieWorkArea = 4096;
inline constexpr size_t kWSPVersionWorkArea = 1024;
inline constexpr size_t kWSPParameterWorkArea = 500;
inline constexpr size_t kWSPParameterTextMax = 500;
inline constexpr size_t kWSPCredentialMax = 100;

// A uintvar holds at most 5 bytes (35 bits, of which 32 may be used).
inline constexpr size_t kWSPUintvarMaxBytes = 5;
// A Value-length byte up to this is the length itself; one more announces a
// uintvar length; 32 and above is not a Value-length.
inline constexpr uint8_t kWSPShortLengthMax = 30;
inline constexpr uint8_t kWSPLengthQuote = 31;

// Start of WSPDateLock's use; called once by the program entry before the
// client sessions start. Returns 1.
int InitWSPDateLock();
// End of WSPDateLock's use at stop, after the active threads have ended (the
// lock object itself lives as long as the process). Returns 1.
int DeleteWSPDateLock();

// ---- Integer readers. Each returns 1 and moves cursor past what it read, or
// returns 0 and leaves cursor unchanged when the encoding is malformed or
// would need bytes at or past end. ----

// Uintvar: 7 bits a byte, most significant group first, high bit = more.
// More than 5 bytes, or a value beyond 32 bits, is malformed.
int WSPReadUintvar(const uint8_t*& cursor, const uint8_t* end, uint32_t& value);

// Long-integer: a length byte N (0..30), then N bytes big-endian (N = 0 gives
// 0); bytes beyond 32 bits shift out.
int WSPReadLongInteger(const uint8_t*& cursor, const uint8_t* end, uint32_t& value);

// Integer-value: a byte with the high bit set is a Short-integer (byte AND
// 0x7F), anything else a Long-integer.
int WSPReadInteger(const uint8_t*& cursor, const uint8_t* end, uint32_t& value);

// Value-length: a byte 0..30 is the length, 31 is followed by a uintvar. Also
// 0 when the value it announces runs past end. A first byte of 32 or more is
// not a Value-length: 0, length 0.
int WSPReadValueLength(const uint8_t*& cursor, const uint8_t* end, uint32_t& length);

// 1 when the value at cursor starts with a Value-length (a byte below 32).
int WSPIsValueLength(const uint8_t* cursor, const uint8_t* end);

// ---- Decoding. ----

// Decodes the headers of [start, end) selected by code (one of the codes
// above, or kWSPApplicationHeaders) into out as HTTP header text without a
// final line break. out is cleared first and holds at most outSize - 1
// characters and a NUL; the rest is cut (application headers in whole lines
// only). Returns out[0]: nonzero when something was decoded. Any other code
// decodes nothing. Application headers are dropped when their name is not an
// HTTP token, begins with X-MSISDN or Content-length, or is one the gateway
// sets itself or that frames the message (X-WAP-Client-IP, X-WAP-Proxy-IP,
// X-Network-Info, X-Forwarded-For, Host, Connection, Proxy-Connection,
// Keep-Alive, Transfer-Encoding, TE, Upgrade).
char WSPDecodeHeaders(const uint8_t* start, const uint8_t* end, uint8_t code, char* out, size_t outSize);

// Decodes the Content-type-value at start into out (outSize bytes, NUL
// always written when outSize > 0): the media type and its parameters as
// "; name=value" text, "application/octet-stream" when the type cannot be
// read. Returns the first byte after the value (never past end).
const uint8_t* WSPDecodeContentType(const uint8_t* start, const uint8_t* end, char* out, size_t outSize);

// ---- Value decoders, for the codec's own use and its tests. Each reads the
// value at cursor (a well-formed one in full) and returns "" for nothing. ----

// A text, a Short-integer code or the general form (Value-length, then an
// Integer-value code), looked up in table; moves cursor past the value.
std::string WSPDecodeWellKnownValue(const uint8_t*& cursor, const uint8_t* end, WSPTable table);

// A text value (first byte 0x20..0x7F) without a leading '"'.
std::string WSPDecodeTextValue(const uint8_t* cursor, const uint8_t* end);

// A Long-integer of seconds since 1970 (below 2^31) as an RFC 1123 GMT date.
std::string WSPDecodeDate(const uint8_t*& cursor, const uint8_t* end);

// Past the field name of the header at cursor; never beyond end.
const uint8_t* WSPSkipFieldName(const uint8_t* cursor, const uint8_t* end);

// Past the whole header at cursor (field name and value); never beyond end.
const uint8_t* WSPSkipHeader(const uint8_t* cursor, const uint8_t* end);

// A token character of HTTP: a letter or digit, or any byte above 32 that is
// not one of RFC 2616's separators.
bool WSPIsTokenChar(uint8_t c);
