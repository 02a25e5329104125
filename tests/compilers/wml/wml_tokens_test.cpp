/*
 * Tests the WBXML token tables and their lookups: tag tokens, attribute-start tokens (a bare entry
 * per attribute name followed by entries for value prefixes), and attribute-value tokens sorted by
 * text. Tag names, attribute names and whole values match regardless of case, while value prefixes
 * are case-sensitive.
 */
#include "gateway/compilers/wml/wml_tokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(WmlTokenTables, HoldEveryTokenOnceInTheirSearchOrder) {
  std::set<uint8_t> tags;
  for (const WmlTagToken& entry : WmlTagTokens) {
    ASSERT_NE(entry.name, nullptr);
    EXPECT_TRUE(entry.token >= 0x05 && entry.token <= 0x3F) << entry.name;
    // The set catches any duplicate token, and its final size must equal kWmlTagTokenCount.
    EXPECT_TRUE(tags.insert(entry.token).second) << entry.name;
  }
  EXPECT_EQ(tags.size(), kWmlTagTokenCount);

  // One attribute's entries follow each other: the bare one first, then the
  // prefixed ones in ascending token order.
  std::set<uint8_t> starts;
  std::set<std::string> names_done;
  std::string current;
  int last_prefixed = -1;
  for (const WmlAttrStartToken& entry : WmlAttrStartTokens) {
    ASSERT_NE(entry.name, nullptr);
    EXPECT_TRUE(entry.token >= 0x05 && entry.token < 0x80) << entry.name;
    EXPECT_TRUE(starts.insert(entry.token).second) << entry.name;
    // A new name must not have appeared before, so each attribute's entries form one unbroken run.
    if (entry.name != current) {
      EXPECT_TRUE(names_done.insert(entry.name).second) << entry.name << " is split";
      current = entry.name;
      last_prefixed = -1;
    } else {
      EXPECT_NE(entry.prefix, nullptr) << entry.name << ": the bare entry comes first";
    }
    if (entry.prefix) {
      EXPECT_GT(entry.token, last_prefixed) << entry.name << " " << entry.prefix;
      last_prefixed = entry.token;
    }
  }
  EXPECT_EQ(starts.size(), kWmlAttrStartTokenCount);

  std::set<uint8_t> values;
  for (size_t i = 0; i < kWmlAttrValueTokenCount; ++i) {
    ASSERT_NE(WmlAttrValueTokens[i].text, nullptr);
    EXPECT_GE(WmlAttrValueTokens[i].token, 0x85);
    EXPECT_TRUE(values.insert(WmlAttrValueTokens[i].token).second);
    // Texts must be in strictly ascending strcmp order, so no two are equal.
    if (i > 0) {
      EXPECT_LT(std::strcmp(WmlAttrValueTokens[i - 1].text, WmlAttrValueTokens[i].text), 0) << i;
    }
  }
  EXPECT_EQ(values.count(0x92), 0u);
  EXPECT_EQ(values.count(0x9C), 0u);
}

TEST(WmlTokenLookups, NamesAndValues) {
  EXPECT_EQ(wmlTagToken("card"), 0x27);
  EXPECT_EQ(wmlTagToken("CARD"), 0x27);
  EXPECT_EQ(wmlTagToken("wml"), 0x3F);
  EXPECT_EQ(wmlTagToken("blink"), 0);
  EXPECT_EQ(wmlTagToken("car"), 0);

  struct Case {
    const char* name;
    const char* value;
    uint8_t token;
  };
  // A value with no matching prefix falls back to the bare entry, as "centre" gives the same 0x52
  // as an empty align. An emptyok value with no matching prefix and an unknown name both give 0.
  const Case starts[] = {
      {"align", "", 0x52},        {"align", "le", 0x08},       {"ALIGN", "Center", 0x07},
      {"align", "centre", 0x52},  {"type", "accept", 0x38},    {"type", "vnd.x", 0x37},
      {"type", "v", 0x49},        {"emptyok", "maybe", 0},     {"emptyok", "t", 0x11},
      {"href", "http", 0x4B},     {"href", "x", 0x4A},         {"onclick", "x", 0},
      {"ordered", "f", 0x34},     {"http-equiv", "exp", 0x5D}, {"cache-control", "", 0},
  };
  for (const Case& c : starts) EXPECT_EQ(wmlAttrStartToken(c.name, c.value), c.token) << c.name << "=" << c.value;

  EXPECT_EQ(wmlAttrValueToken("ACCEPT"), 0x89);
  EXPECT_EQ(wmlAttrValueToken("www."), 0xA1);
  EXPECT_EQ(wmlAttrValueToken("www"), 0);

  // The length is set to the matched prefix's length, and to 0 when nothing matches.
  size_t length = 99;
  EXPECT_EQ(wmlAttrValueTokenPrefix("http://www.x", &length), 0x8E);  // 0x8F comes after 0x8E
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(wmlAttrValueTokenPrefix("https://www.x", &length), 0x90);
  EXPECT_EQ(wmlAttrValueTokenPrefix("Accept", &length), 0);  // prefixes are case-sensitive
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(wmlAttrValueTokenPrefix(".org/x", &length), 0x88);
  EXPECT_EQ(length, 5u);
}

}  // namespace
