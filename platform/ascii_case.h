// ASCII case-insensitive comparisons, as the system's names, keys, headers and
// options compare (no locale: bytes above 127 compare as they are). Used by the
// INI reader and by every subsystem; no state, callable from any thread.
#pragma once
#include <string_view>

namespace plat {

// True when a and b are equal but for the case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);

// True when text begins with prefix, ignoring the case of ASCII letters.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace plat
