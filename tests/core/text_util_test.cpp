// Small text helpers: the yes/no rule every setting is read with, blank and
// white-space skipping and trimming (bytes 1 to 32 only, never bytes above
// 127), hex digit values, the bounded append that never writes past its
// buffer, and the case-insensitive search with its empty-text rules.
#include "gateway/core/text_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TextUtilTest, IsYes) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"yes", 1}, {"Y", 1}, {"y", 1}, {"1", 1}, {"Yo", 1}, {"10", 1}, {"true", 1}, {"TRUE", 1}, {"tRuE", 1},
      {"ON", 1},  {"on", 1}, {"On", 1}, {"oN", 1},
      {"No", 0},  {"0", 0}, {"Off", 0}, {"", 0}, {"n", 0}, {" yes", 0}, {"truex", 0}, {"t", 0}, {"Onx", 0},
      {"o", 0},   {"2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IsYes(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(IsYes(nullptr), 0);
}

TEST(TextUtilTest, SkippingAndTrimming) {
  const char* text = "  \tx ";
  EXPECT_EQ(SkipBlanks(text), text + 2);  // a tab is not a blank
  EXPECT_EQ(SkipWhiteSpace(text), text + 3);
  const char* control = "\x01\x1f \r\n\xa0z";
  EXPECT_EQ(SkipWhiteSpace(control), control + 5);  // 0xA0 is not white space
  EXPECT_STREQ(SkipWhiteSpace(" \t"), "");
  EXPECT_STREQ(SkipBlanks(""), "");

  const struct {
    const char* in;
    const char* out;
  } trims[] = {
      {"abc \t\r\n", "abc"}, {"abc\x01", "abc"}, {"abc\xa0", "abc\xa0"}, {" \t ", ""}, {"", ""}, {" a b ", " a b"},
  };
  for (const auto& c : trims) {
    std::string buf = c.in;
    TrimRight(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << '"' << c.in << '"';
  }
}

TEST(TextUtilTest, HexDigitValue) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), i);
    EXPECT_EQ(HexDigitValue(static_cast<char>(toupper(digits[i]))), i);
  }
  for (char c : std::string("gG/:@`xz \xff")) EXPECT_EQ(HexDigitValue(c), 0) << c;
  EXPECT_EQ(HexDigitValue('\0'), 0);
}

TEST(TextUtilTest, StrCatBoundedNeverPassesTheBuffer) {
  const struct {
    const char* start;
    const char* add;
    size_t size;
    const char* want;
  } cases[] = {
      {"", "abc", 8, "abc"},
      {"ab", "cdef", 8, "abcdef"},
      {"ab", "cdefgh", 8, "abcdefg"},    // exactly fills: 7 characters and the NUL
      {"ab", "cdefghijk", 8, "abcdefg"},  // cut
      {"abcdefg", "x", 8, "abcdefg"},     // already full
      {"abc", "", 8, "abc"},
      {"", "xyz", 1, ""},                 // room for the NUL only
  };
  for (const auto& c : cases) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    memcpy(buf, c.start, strlen(c.start) + 1);
    StrCatBounded(buf, c.add, c.size);
    EXPECT_STREQ(buf, c.want) << c.start << " + " << c.add;
    for (size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "byte " << i << " written past the buffer";
  }

  // A buffer with no NUL inside its size stays untouched; size 0 writes nothing.
  char full[8];
  memset(full, 'z', sizeof full);
  StrCatBounded(full, "abc", sizeof full);
  EXPECT_EQ(std::string(full, sizeof full), "zzzzzzzz");
  StrCatBounded(full, "abc", 0);
  EXPECT_EQ(std::string(full, sizeof full), "zzzzzzzz");
}

TEST(TextUtilTest, StrIStr) {
  const char* text = "Content-Type: TEXT/vnd.wap.WML";
  EXPECT_EQ(StrIStr(text, "text/VND"), text + 14);
  EXPECT_EQ(StrIStr(text, "wml"), text + 27);  // at the very end
  EXPECT_EQ(StrIStr(text, "l"), text + 29);    // the last character
  EXPECT_EQ(StrIStr(text, "CONTENT"), text);
  EXPECT_EQ(StrIStr(text, "wmlc"), nullptr);   // runs past the end
  EXPECT_EQ(StrIStr(text, "xhtml"), nullptr);
  const char* repeat = "aaaB";
  EXPECT_EQ(StrIStr(repeat, "AAB"), repeat + 1);  // a partial match before the real one
  EXPECT_EQ(StrIStr("ab", "abc"), nullptr);

  EXPECT_EQ(StrIStr(text, ""), text);  // empty pattern: the text itself
  EXPECT_EQ(StrIStr("", "a"), nullptr);
  EXPECT_EQ(StrIStr("", ""), nullptr);  // empty text: null even for an empty pattern
}

TEST(TextUtilTest, EscapeControlBytes) {
  EXPECT_EQ(EscapeControlBytes("plain text ~!"), "plain text ~!");
  EXPECT_EQ(EscapeControlBytes(std::string_view("a\0b\tc\x7f\x1f\x80", 8)), "a%00b%09c%7F%1F\x80");
  EXPECT_EQ(EscapeControlBytes("one\r\ntwo\n"), "one%0D%0Atwo%0A");
  // Kept line breaks are CR LF pairs only.
  EXPECT_EQ(EscapeControlBytes("one\r\ntwo\nthree\r", true), "one\r\ntwo%0Athree%0D");
}

}  // namespace
