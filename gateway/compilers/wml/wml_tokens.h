// WML token tables of WBXML code page 0 (tags, attribute starts, attribute
// values) and their lookups, and the WBXML global tokens the compiler writes.
// Constant tables and an index over them built once on first use: any thread
// reads them without a lock.
#pragma once
#include <cstddef>
#include <cstdint>

// WBXML global tokens.
inline constexpr uint8_t kWbxmlEnd = 0x01;
inline constexpr uint8_t kWbxmlStrI = 0x03;     // inline string, NUL-terminated
inline constexpr uint8_t kWbxmlLiteral = 0x04;  // name from the string table
inline constexpr uint8_t kWbxmlExtI0 = 0x40;    // variable by inline name (+ mode)
inline constexpr uint8_t kWbxmlExtT0 = 0x80;    // variable by table offset (+ mode)
inline constexpr uint8_t kWbxmlStrT = 0x83;     // string-table reference
// Flags added to an element token.
inline constexpr uint8_t kWbxmlHasAttributes = 0x80;
inline constexpr uint8_t kWbxmlHasContent = 0x40;

struct WmlTagToken {
  const char* name;
  uint8_t token;
};
struct WmlAttrStartToken {
  const char* name;
  const char* prefix;  // value prefix, null for the bare attribute
  uint8_t token;
};
struct WmlAttrValueToken {
  const char* text;
  uint8_t token;
};

inline constexpr size_t kWmlTagTokenCount = 36;
inline constexpr size_t kWmlAttrStartTokenCount = 85;
inline constexpr size_t kWmlAttrValueTokenCount = 27;

// The entries of one attribute name follow each other, the bare entry first,
// then the prefixed ones in ascending token order.
extern const WmlTagToken WmlTagTokens[kWmlTagTokenCount];
extern const WmlAttrStartToken WmlAttrStartTokens[kWmlAttrStartTokenCount];
// In ascending byte order of the texts: a prefix search stops at the first hit.
extern const WmlAttrValueToken WmlAttrValueTokens[kWmlAttrValueTokenCount];

// The entries of one attribute name (any case), in table order; empty when
// the name has none.
struct WmlAttrStartRange {
  const WmlAttrStartToken* first;
  const WmlAttrStartToken* last;
  const WmlAttrStartToken* begin() const { return first; }
  const WmlAttrStartToken* end() const { return last; }
};
WmlAttrStartRange WmlAttrStartEntries(const char* name);

// Token of the element name (exact, any case), 0 when it has none.
uint8_t wmlTagToken(const char* name);

// Token that expresses the attribute name with value: the first prefixed
// entry of the name whose prefix begins with a non-empty value (any case),
// else the bare entry's token, else 0.
uint8_t wmlAttrStartToken(const char* name, const char* value);
// The same over the entries of the name, looked up beforehand.
uint8_t wmlAttrStartTokenIn(WmlAttrStartRange entries, const char* value);

// Token of the value text (exact, any case), 0 when it has none.
uint8_t wmlAttrValueToken(const char* value);

// Token of the first value entry that is a prefix of text (case-sensitive),
// its length in *length; 0 when none.
uint8_t wmlAttrValueTokenPrefix(const char* text, size_t* length);

// ASCII case-insensitive comparisons shared by the compiler's files.
inline char WmlLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool WmlEqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (WmlLower(*a) != WmlLower(*b)) return false;
  return *a == *b;
}
inline bool WmlStartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (!*text || WmlLower(*text) != WmlLower(*prefix)) return false;
  return true;
}

// The attribute value tokens by first byte: true for each byte that some
// value token text begins with (a table of 256).
const bool* wmlValueTokenStarts();
