// Small text helpers.
#include "gateway/core/text_util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Only the first character decides the Y/y/1 case, so "yes", "Y" and "10" all give 1. "true", "on"
// and "ON" reach the strcasecmp tests, while "Off", "no" and an empty text give 0.
int IsYes(const char* text) {
  if (!text) return 0;
  if (text[0] == 'Y' || text[0] == 'y' || text[0] == '1') return 1;
  return (strcasecmp(text, "TRUE") == 0 || strcasecmp(text, "On") == 0) ? 1 : 0;
}

const char* SkipBlanks(const char* text) {
  while (*text == ' ') ++text;
  return text;
}

const char* SkipWhiteSpace(const char* text) {
  while (*text >= 1 && *text <= 32) ++text;
  return text;
}

void TrimRight(char* text) {
  // The n > 0 test covers both an empty text and one made only of blanks; "ab \t\r\n" ends as
  // "ab".
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] >= 1 && text[n - 1] <= 32) text[--n] = 0;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A non-hex character reads as 0, so a caller cannot tell 'g' from '0' by the result.
  return 0;
}

void StrCatBounded(char* buffer, const char* text, size_t size) {
  if (size == 0) return;
  // strnlen bounded by size keeps the scan inside the buffer. For size 8 and buffer "abcde", used
  // is 5 and room is 2, so appending "xyz" gives "abcdexy".
  size_t used = strnlen(buffer, size);
  if (used >= size - 1) return;
  size_t room = size - 1 - used;
  size_t n = strnlen(text, room);
  memcpy(buffer + used, text, n);
  buffer[used + n] = 0;
}

const char* StrIStr(const char* text, const char* pattern) {
  if (!text || !*text) return nullptr;
  if (!pattern || !*pattern) return text;
  const size_t plen = strlen(pattern);
  // Each start position is compared over plen characters; strncasecmp stops at the first mismatch,
  // so a NUL in text ends the comparison there.
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, pattern, plen) == 0) return p;
  return nullptr;
}

void* ReturnNull() { return nullptr; }

std::string EscapeControlBytes(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only a CR directly followed by LF is kept; a lone CR or LF still becomes %0D or %0A. For
    // example, "a\nb" gives "a%0Ab".
    if (keep_line_breaks && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      // Four bytes hold '%', two hex digits and the NUL.
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
