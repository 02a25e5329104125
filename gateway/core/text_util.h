// Small text helpers shared by every subsystem.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// 1 when text starts with Y, y or 1, or equals "TRUE" or "On" in any case.
int IsYes(const char* text);

// A blank of a header or request line: space or tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Past leading blanks (' ' only).
const char* SkipBlanks(const char* text);
// Past leading characters with codes 1 to 32.
const char* SkipWhiteSpace(const char* text);
// Cuts trailing characters with codes 1 to 32 in place.
void TrimRight(char* text);

// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; 0 for every other character.
int HexDigitValue(char c);

// Appends as much of text as fits before the last byte of buffer (size bytes),
// NUL-terminated; nothing when the buffer is already full.
void StrCatBounded(char* buffer, const char* text, size_t size);

// First case-insensitive occurrence of pattern in text; null when text is
// empty or holds none (an empty pattern gives text itself).
const char* StrIStr(const char* text, const char* pattern);

// No-op entry of callback tables.
void* ReturnNull();

// text with every control byte (below 0x20, and DEL) written as %XX, so that
// outside bytes cannot break or forge a log line. With keep_line_breaks the
// CR LF pairs stay as they are: for texts that the gateway itself built of
// lines whose values hold no CR or LF.
std::string EscapeControlBytes(std::string_view text, bool keep_line_breaks = false);
