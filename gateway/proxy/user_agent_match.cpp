// User-Agent pattern matching. Pure functions, except CheckUserAgent, which
// walks the two loaded lists under UserAgentListLock (no other lock inside).
#include "gateway/proxy/user_agent_match.h"

#include "gateway/proxy/user_agent_lists.h"

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The cast makes bytes 128 and above pattern characters, so only control bytes, including the
// list's NUL padding and line ends, separate patterns.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) < 32; }

// First occurrence of literal in text, ignoring case; npos when none.
size_t FindNoCase(std::string_view text, std::string_view literal) {
  if (literal.size() > text.size()) return std::string_view::npos;
  for (size_t at = 0; at + literal.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < literal.size() && Upper(text[at + i]) == Upper(literal[i])) ++i;
    if (i == literal.size()) return at;
  }
  return std::string_view::npos;
}

}  // namespace

// Example: "*Nokia*" against "Mozilla Nokia6310": the first '*' finds "Nokia" at 8, the letters
// match up to t=13, then the final '*' has no literal and returns 1.
int WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  while (p < pattern.size() && t < text.size()) {
    if (pattern[p] == '?') {
      ++p;
      ++t;
    } else if (pattern[p] == '*') {
      const size_t start = p + 1;
      size_t end = start;
      while (end < pattern.size() && pattern[end] != '*' && pattern[end] != '?') ++end;
      // "*?" or "**" matches any rest, so a pattern like "*?x" admits every text.
      if (end == start) return 1;
      const size_t found = FindNoCase(text.substr(t), pattern.substr(start, end - start));
      if (found == std::string_view::npos) return 0;
      // t moves to the literal's start, not past it; the letters are then compared again one by
      // one from p=start.
      t += found;
      p = start;
    } else {
      if (Upper(pattern[p]) != Upper(text[t])) return 0;
      ++p;
      ++t;
    }
  }
  // Text left over fails; pattern left over passes only as a lone '*', so "abc*" matches "abc" but
  // "abc?" does not.
  if (p == pattern.size()) return t == text.size() ? 1 : 0;
  return pattern.substr(p) == "*" ? 1 : 0;
}

size_t UserAgentListWeight(std::string_view list, std::string_view value) {
  size_t weight = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && IsSeparator(list[pos])) ++pos;
    const size_t start = pos;
    while (pos < list.size() && !IsSeparator(list[pos])) ++pos;
    const size_t length = pos - start;
    // Only strictly longer patterns are tried once one matches; empty runs between separators
    // never count.
    if (length > weight && WildcardMatch(list.substr(start, length), value)) weight = length;
  }
  return weight;
}

int CheckUserAgentLists(std::string_view include_list, std::string_view exclude_list, std::string_view value) {
  const size_t include_weight = UserAgentListWeight(include_list, value);
  const size_t exclude_weight = UserAgentListWeight(exclude_list, value);
  // Ties admit, so with no list loaded (both weights 0) every value passes.
  return exclude_weight > include_weight ? 0 : 1;
}

int CheckUserAgent(const char* value) {
  // A null value becomes empty, which a pattern of just "*" still matches.
  const std::string_view text = value ? std::string_view(value) : std::string_view();
  plat::CritSecLock guard(UserAgentListLock);
  const UserAgentList& include = UserAgentIncludeList();
  const UserAgentList& exclude = UserAgentExcludeList();
  return CheckUserAgentLists(include.loaded ? std::string_view(include.text) : std::string_view(),
                             exclude.loaded ? std::string_view(exclude.text) : std::string_view(), text);
}
