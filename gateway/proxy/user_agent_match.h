// Matching of User-Agent values against the patterns of UAINCLUDE.TXT and
// UAEXCLUDE.TXT. A pattern is a run of characters of value 32 or more (any
// smaller character separates patterns); '*' stands for any run of
// characters, '?' for one, every other character for itself in any case
// (ASCII letters folded). A pattern's weight is its length. The longest
// matching include pattern against the longest matching exclude pattern
// decides: exclude longer refuses, anything else admits. CheckUserAgent reads
// the loaded lists under UserAgentListLock; the other calls are pure.
#pragma once
#include <cstddef>
#include <string_view>

// 1 when text matches pattern. A '*' settles on the first occurrence of the
// literal that follows it (no backtracking); a '*' that ends the pattern or is
// followed by another wildcard matches the whole rest.
int WildcardMatch(std::string_view pattern, std::string_view text);

// Length of the longest pattern of a list text that matches value; 0 when
// none does.
size_t UserAgentListWeight(std::string_view list, std::string_view value);

// 1 admitted, 0 refused, by the two list texts (empty = no list).
int CheckUserAgentLists(std::string_view include_list, std::string_view exclude_list, std::string_view value);

// 1 when the User-Agent value ("" when the request has none) is admitted by
// the loaded lists, 0 when refused. Takes UserAgentListLock.
int CheckUserAgent(const char* value);
