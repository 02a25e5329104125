/*
 * Tests wmlHttpEquivHeaders, which reads the http-equiv and content attributes of meta elements
 * inside a deck's lower-case wml root and appends one "Name: value\r\n" line for each to a
 * NUL-terminated header buffer. A helper runs each deck through a buffer with guard bytes and
 * checks that nothing past the given size was written. The cases cover entity decoding, repeated
 * attributes, line breaks inside values, a UTF-16 deck and cutting at whole lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/compilers/wml/wml_compile.h"
#include "tests/compilers/wml/wml_test_util.h"

namespace {

// The buffer has size bytes plus 16 guard bytes of 0xEE, and before is copied in with its
// terminator so that appending starts after it. The deck gets two NULs past its length. The result
// is the text up to the first NUL.
std::string Headers(const std::string& deck, size_t size = 1024, const std::string& before = "") {
  std::string input = deck + std::string(2, '\0');
  std::string buffer(size + 16, '\xEE');
  std::memcpy(buffer.data(), before.c_str(), before.size() + 1);
  wmlHttpEquivHeaders(input.data(), deck.size(), buffer.data(), size);
  for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '\xEE') << "written past the size at " << i;
  return buffer.c_str();
}

class WmlHttpEquiv : public wml_test::WmlTest {};

TEST_F(WmlHttpEquiv, MetaElementsOfTheDeckBecomeHeaderLines) {
  struct Case {
    const char* deck;
    const char* headers;
  };
  const Case cases[] = {
      {"<wml><head><meta http-equiv=\"Cache-Control\" content=\"max-age=0\"/></head></wml>",
       "Cache-Control: max-age=0\r\n"},
      {"<wml><META HTTP-EQUIV='Expires' Content='0'/><meta http-equiv=\"X-A\" content=\"a &amp; b\"/></wml>",
       "Expires: 0\r\nX-A: a & b\r\n"},
      {"<wml><meta http-equiv=\"A\" content=\"1\" http-equiv=\"B\" content=\"2\"/></wml>", "B: 2\r\n"},
      {"<wml><meta http-equiv=\"A\"/><meta content=\"1\"/><meta http-equiv=\"\" content=\"x\"/></wml>", ""},
      {"<meta http-equiv=\"Before\" content=\"1\"/><wml></wml><meta http-equiv=\"After\" content=\"1\"/>", ""},
      {"<WML><meta http-equiv=\"A\" content=\"1\"/></WML>", ""},  // the root is named in lower case
      {"<wml><meta http-equiv=\"P\" content=\"caf&#233;\"/></wml>", "P: caf\xC3\xA9\r\n"},
      // A line break in a value would add lines the deck should not write.
      {"<wml><meta http-equiv=\"A\" content=\"1&#13;&#10;Set-Cookie: x=1\"/><meta http-equiv=\"B\" content=\"2\"/></wml>",
       "B: 2\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Headers(c.deck), c.headers) << c.deck;
}

TEST_F(WmlHttpEquiv, AppendsWholeLinesWithinTheSize) {
  const std::string deck =
      "<wml><meta http-equiv=\"A\" content=\"1\"/><meta http-equiv=\"Bb\" content=\"2\"/>"
      "<meta http-equiv=\"C\" content=\"3\"/></wml>";
  EXPECT_EQ(Headers(deck, 1024, "X: 0\r\n"), "X: 0\r\nA: 1\r\nBb: 2\r\nC: 3\r\n");
  EXPECT_EQ(Headers(deck, 7), "A: 1\r\n");  // 6 characters and the terminator
  // Size 6 leaves no room for the terminator after "A: 1\r\n", so no line is written.
  EXPECT_EQ(Headers(deck, 6), "");
  // 14 = 6 + 7 + 1 for the terminator, so both lines fit exactly.
  EXPECT_EQ(Headers(deck, 14), "A: 1\r\nBb: 2\r\n");
  EXPECT_EQ(Headers(deck, 19), "A: 1\r\nBb: 2\r\n");  // "C: 3" would not fit: the appending stops
  EXPECT_EQ(Headers(deck, 20), "A: 1\r\nBb: 2\r\nC: 3\r\n");
}

TEST_F(WmlHttpEquiv, Utf16Deck) {
  const std::u16string text = u"<wml><meta http-equiv=\"A\" content=\"\u00E9\"/></wml>";
  std::string deck = "\xFF\xFE";
  for (char16_t unit : text) {
    // The low byte goes first after the FF FE mark, which makes the deck little-endian UTF-16.
    deck += static_cast<char>(unit & 0xFF);
    deck += static_cast<char>(unit >> 8);
  }
  EXPECT_EQ(Headers(deck), "A: \xC3\xA9\r\n");
}

}  // namespace
