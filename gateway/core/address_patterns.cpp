// IPv4 address patterns and pattern lists.
#include "gateway/core/address_patterns.h"

#include <cstring>
#include <string>

namespace {

// Text beyond this many bytes is not read, because strnlen caps the copy.
constexpr size_t kPatternMax = 249;
constexpr int32_t kInvalidPart = -2;
// A digit run is capped here (still above 255, so still invalid) instead of
// overflowing.
constexpr int32_t kPartCap = 1000;

}  // namespace

int ParseAddressPattern(const char* text, int32_t parts[4]) {
  for (int i = 0; i < 4; ++i) parts[i] = 0;
  // Null or empty text parses as valid with every part 0.
  std::string copy(text ? text : "", text ? strnlen(text, kPatternMax) : 0);
  while (!copy.empty() && static_cast<unsigned char>(copy.back()) <= 32) copy.pop_back();
  size_t pos = 0;
  while (pos < copy.size() && copy[pos] == ' ') ++pos;

  bool valid = true;
  int part = 0;
  for (; pos < copy.size(); ++pos) {
    const char c = copy[pos];
    if (c >= '0' && c <= '9') {
      // "*" followed by digits is no number: the part stays out of range.
      if (parts[part] < 0) {
        parts[part] = kPartCap;
      } else if (parts[part] < kPartCap) {
        parts[part] = parts[part] * 10 + (c - '0');
      }
    } else if (c == '*') {
      // A "*" replaces any digits already read, so "12*" is a wildcard part.
      parts[part] = -1;
    } else if (c == '.') {
      if (++part == 4) {
        valid = false;
        break;
      }
    } else {
      break;
    }
  }
  // Stopping at any other character leaves pos short of the end, which rejects the text.
  if (pos != copy.size()) valid = false;
  for (int i = 0; i < 4 && valid; ++i)
    if (parts[i] != -1 && (parts[i] < 0 || parts[i] > 255)) valid = false;
  if (!valid)
    for (int i = 0; i < 4; ++i) parts[i] = kInvalidPart;
  return valid ? 1 : 0;
}

int MatchAddressPattern(const char* pattern, const char* address) {
  int32_t want[4], have[4];
  // The address is parsed with the same rules, so an address part "*" (-1) matches only a pattern
  // part "*".
  if (!ParseAddressPattern(pattern, want) || !ParseAddressPattern(address, have)) return 0;
  for (int i = 0; i < 4; ++i)
    if (want[i] != -1 && want[i] != have[i]) return 0;
  return 1;
}

int MatchAddressPatternList(const char* list, const char* address) {
  if (!list || !*list) return 1;
  // Each entry starts just past the previous entry's NUL; the empty entry that ends the list stops
  // the loop.
  for (const char* p = list; *p; p += strlen(p) + 1)
    if (MatchAddressPattern(p, address)) return 1;
  return 0;
}
