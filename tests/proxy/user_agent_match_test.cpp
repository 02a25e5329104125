// User-Agent patterns: wildcard matching without backtracking, case folding,
// pattern separation and weights, and the include/exclude decision.
#include "gateway/proxy/user_agent_match.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WildcardMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    int match;
  } const cases[] = {
      {"*", "", 1},
      {"*", "anything at all", 1},
      {"Nokia*", "NOKIA6230/2.0", 1},
      {"Nokia*", "Nokia", 1},
      {"Nokia*", "SonyEricsson Nokia", 0},
      {"*ab", "xab", 1},
      {"*ab", "xabab", 0},  // the '*' settles on the first "ab"
      {"Mozilla?5*", "Mozilla/5.0 (X)", 1},
      {"Mozilla?5*", "MOZILLA 5", 1},
      {"Mozilla?5*", "Mozilla/", 0},
      {"a*?", "abc", 1},    // '*' followed by a wildcard matches the rest
      {"a**", "a", 0},      // text used up: the rest must be exactly one '*'
      {"abc", "abcd", 0},
      {"abcd", "abc", 0},
      {"a?c", "ac", 0},
      {"*Opera*Mini*", "Mozilla Opera Mini/7", 1},
      {"*Opera*Mini", "Opera Mini Mini", 0},
      {"", "", 1},
      {"", "x", 0},
      {"\xE4*", "\xE4x", 1},  // bytes above 127 compare as they are
      {"\xE4*", "\xC4x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(UserAgentListWeight, LongestMatchingPatternSeparatedByControlCharacters) {
  static const char kList[] = "*\r\nNokia*\r\n\r\nNokia 6*\tSamsung*\0\0";
  const std::string list(kList, sizeof kList - 1);
  EXPECT_EQ(UserAgentListWeight(list, "Nokia 6230"), 8u);
  EXPECT_EQ(UserAgentListWeight(list, "nokia 3310"), 6u);
  EXPECT_EQ(UserAgentListWeight(list, "Samsung SGH"), 8u) << "a tab splits a line into two patterns";
  EXPECT_EQ(UserAgentListWeight(list, ""), 1u) << "'*' matches the empty value";
  EXPECT_EQ(UserAgentListWeight("", "x"), 0u);
}

TEST(CheckUserAgentLists, IncludeAgainstExclude) {
  struct Case {
    const char* include;
    const char* exclude;
    const char* value;
    int admitted;
  } const cases[] = {
      {"", "", "Anything", 1},                      // no lists
      {"Nokia*", "", "Other", 1},                   // nothing matches
      {"Nokia*", "", "Nokia 1", 1},                 // only include matches
      {"Nokia*\r\n", "*\r\n", "nokia 6230", 1},     // include weight 6 beats 1
      {"Nokia*\r\n", "*\r\n", "Motorola", 0},       // only exclude matches
      {"Nokia*\r\n", "*\r\n", "", 0},
      {"Sony*", "*Sony", "Sony", 1},                // equal weights admit
      {"Nokia*", "Nokia 6*", "Nokia 6230", 0},      // longer exclude refuses
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckUserAgentLists(c.include, c.exclude, c.value), c.admitted)
        << c.include << " | " << c.exclude << " | " << c.value;
}

}  // namespace
