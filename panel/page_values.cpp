// Shared value rules of the settings pages.
#include "panel/page_values.h"

#include <algorithm>
#include <climits>

#include "platform/ascii_case.h"
#include "platform/ipv4.h"

namespace panel {

std::string ReadKey(const plat::IniFile& ini, std::string_view key, std::string_view def, std::string_view section) {
  return ini.Get(section, key, def, kKeyBufferSize);
}

bool IsYesText(std::string_view text) {
  // Only the first character counts here, so "yes", "10" and "Yellow" are all yes.
  if (!text.empty() && (text[0] == '1' || text[0] == 'Y' || text[0] == 'y')) return true;
  // These two are whole-text matches in any case: "true" is yes, "Online" is not.
  return plat::EqualsNoCase(text, "TRUE") || plat::EqualsNoCase(text, "On");
}

std::string YesNo(bool yes) { return yes ? "Yes" : "No"; }

bool StartsWithDigit(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

uint32_t LeadingNumber(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    // Reading stops at the first non-digit, so "12ab" gives 12 and "ab" gives 0.
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint64_t> FieldNumber(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  // A field of only blanks has no number.
  if (b == e) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = b; i < e; ++i) {
    // A blank between digits, as in "1 2", gives nullopt because only outer blanks were trimmed.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // When value*10+digit would pass UINT64_MAX it sticks there, so later digits keep it
    // saturated.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

bool IsPortField(std::string_view text) {
  auto n = FieldNumber(text);
  // "0" and "65536" both fail, and so does a non-number.
  return n && *n != 0 && *n <= kMaxPort;
}

bool IsIPv4Text(std::string_view text) {
  in_addr address{};
  // The all-ones text is accepted before ParseIPv4 is called, whatever the parser returns for it.
  return text == "255.255.255.255" || plat::ParseIPv4(text, &address);
}

bool ListLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold, so bytes of 128 and above compare as they are.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Reached only for texts equal apart from case and of the same length, so "ABC" sorts before
  // "abc".
  return a < b;
}

int InsertSorted(std::vector<std::string>& list, std::string line) {
  // upper_bound puts the line after any equal lines, and the returned index is where it landed.
  auto at = std::upper_bound(list.begin(), list.end(), line,
                             [](const std::string& x, const std::string& y) { return ListLess(x, y); });
  at = list.insert(at, std::move(line));
  return static_cast<int>(at - list.begin());
}

int RemoveAndSelect(std::vector<std::string>& list, int selected) {
  // An out-of-range selection, including -1, comes back unchanged unless the list is empty.
  if (selected < 0 || static_cast<size_t>(selected) >= list.size()) return list.empty() ? -1 : selected;
  list.erase(list.begin() + selected);
  if (list.empty()) return -1;
  // Removing index 2 selects 1; removing index 0 selects the new first entry.
  return selected > 0 ? selected - 1 : 0;
}

bool HasControlChar(std::string_view text) {
  // The cast keeps bytes of 128 and above from counting as below 32; DEL (127) does not count
  // either.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

std::vector<plat::IniChange> ChangedWrites(const std::vector<plat::IniChange>& now,
                                           const std::vector<plat::IniChange>& before) {
  std::vector<plat::IniChange> changed;
  for (const plat::IniChange& c : now) {
    const auto same = std::find_if(before.begin(), before.end(), [&](const plat::IniChange& b) {
      return plat::EqualsNoCase(b.section, c.section) && plat::EqualsNoCase(b.key, c.key);
    });
    // A key missing from before is always kept; a nullopt value differs from any text.
    if (same == before.end() || same->value != c.value) changed.push_back(c);
  }
  return changed;
}

}  // namespace panel
