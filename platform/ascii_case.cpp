// ASCII case-insensitive comparisons.
#include "platform/ascii_case.h"

namespace plat {

namespace {

// Only A to Z are lowered; every other byte, including those above 127, compares unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Strings of different lengths can never match, so the loop may index both at the same position.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // A text shorter than the prefix is rejected before substr is taken.
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace plat
