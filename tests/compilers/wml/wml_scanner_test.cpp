#include "gateway/compilers/wml/wml_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> TagNames(const std::string& text) {
  std::vector<std::string> names;
  char name[kWmlNameSize];
  for (const char* tag = wmlNextTag(text.c_str(), name); tag; tag = wmlNextTag(tag, name)) names.push_back(name);
  return names;
}

// Position of the n-th tag (from 0) of text.
const char* NthTag(const std::string& text, int n) {
  char name[kWmlNameSize];
  const char* tag = wmlNextTag(text.c_str(), name);
  while (tag && n-- > 0) tag = wmlNextTag(tag, name);
  return tag;
}

std::string TextAfter(const std::string& text, int n, int utf8 = 1, int* result = nullptr) {
  char out[kWmlValueSize];
  int r = wmlGetText(NthTag(text, n), out, utf8);
  if (result) *result = r;
  return r ? out : "<none>";
}

std::string Decoded(std::string text, int utf8 = 1) {
  wmlDecodeEntities(text.data(), utf8);
  return text.c_str();
}

using Names = std::vector<std::string>;

TEST(WmlNextTag, FindsTagsAndSkipsCommentsDeclarationsAndCdata) {
  struct Case {
    const char* text;
    Names names;
  };
  const Case cases[] = {
      {"<p>a<!-- <x> -->b</p>", {"p", "/p"}},
      {"<br/>", {"br"}},
      {"< card id=a>", {"card"}},
      {"<>text<p>", {"p"}},
      {"<!DOCTYPE wml [<!ENTITY x \"<b>\">]><wml>", {"wml"}},
      {"<!DOCTYPE wml PUBLIC \"a\" \"b\"><?xml x?><wml>", {"?xml", "wml"}},
      {"<p><![CDATA[<b>x</b>]]>y</p>", {"p", "![CDATA[", "/p"}},
      {"<p><![cdata[<b>]]></p>", {"p", "![CDATA[", "/p"}},
      {"<<x><card>", {"card"}},               // "<<" opens one level, closed by the '>'
      {"<p><!-- not closed <q>", {"p"}},      // an open comment ends the walk
      {"<p><![CDATA[ <q> never closed", {"p", "![CDATA["}},
      {"</p  ><a/b>", {"/p", "a"}},
      {"<p\t\nx>", {"p"}},
      {"text only", {}},
      {"<", {}},
      {"< \t", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TagNames(c.text), c.names) << c.text;
}

TEST(WmlNextTag, KeepsNinetyNineCharactersOfAName) {
  std::string longName(150, 'n');
  Names names = TagNames("<" + longName + " a=1><b>");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], std::string(99, 'n'));
  EXPECT_EQ(names[1], "b");
}

TEST(WmlTagHasContent, EmptyElementsQuotesAndCutTags) {
  struct Case {
    const char* text;
    int content;
  };
  const Case cases[] = {
      {"<br/>", 0},
      {"<br />", 0},
      {"<p>", 1},
      {"<a href='x/y'>", 1},
      {"<a href=\"x/y\" title='it\"s'>", 1},
      {"<a title=\"it's\"/>", 0},
      {"<go href=a/b>", 0},  // an unquoted '/' makes the element empty
      {"<p", 0},
      {"<p title='>", 0},  // the quote never closes
      {"<![CDATA[x]]>", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(wmlTagHasContent(NthTag(c.text, 0)), c.content) << c.text;
}

TEST(WmlGetAttribute, ReadsNamesAndValuesAsWritten) {
  struct Case {
    const char* text;
    unsigned index;
    int found;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"<card id=\"c1\" title='A \"q\"'>", 1, 1, "id", "c1"},
      {"<card id=\"c1\" title='A \"q\"'>", 2, 1, "title", "A \"q\""},
      {"<card id=\"c1\" title='A \"q\"'>", 3, 0, "", ""},
      {"<card id=\"c1\">", 0, 0, "", ""},
      {"<go href=a/b method=post>", 1, 1, "href", "a"},  // unquoted values end at '/'
      {"<go href=a/b method=post>", 2, 0, "", ""},       // and so does the list
      {"<p x/ y=\"1\">", 1, 0, "", ""},                  // a name without a value hides the rest
      {"<p x y=\"1\">", 1, 1, "x y", "1"},               // blanks inside a name belong to it
      {"<p  a = \" v \" >", 1, 1, "a", " v"},           // trailing blanks cut, leading kept
      {"<p a=&#65;&amp;b>", 1, 1, "a", "A&b"},
      {"<p a=\"&#x42;&lt;\">", 1, 1, "a", "B<"},
      {"<p =\"v\" b=\"w\">", 1, 0, "", ""},              // an empty name gives nothing
      {"<p =\"v\" b=\"w\">", 2, 1, "b", "w"},
      {"<p a=\"unclosed>", 1, 1, "a", "unclosed>"},
      {"<![CDATA[ a=1 ]]>", 1, 0, "", ""},
      {"</p a=1>", 1, 0, "", ""},
  };
  for (const Case& c : cases) {
    char name[kWmlNameSize] = "junk";
    char value[kWmlValueSize] = "junk";
    EXPECT_EQ(wmlGetAttribute(NthTag(c.text, 0), c.index, name, value, 1), c.found) << c.text << " #" << c.index;
    if (c.found) {
      EXPECT_STREQ(name, c.name) << c.text;
      EXPECT_STREQ(value, c.value) << c.text;
    }
  }
}

TEST(WmlGetAttribute, CutsLongNamesAndValues) {
  std::string text = "<p " + std::string(120, 'n') + "=\"" + std::string(9000, 'v') + "\" b=\"2\">";
  char name[kWmlNameSize];
  char value[kWmlValueSize];
  ASSERT_EQ(wmlGetAttribute(NthTag(text, 0), 1, name, value, 1), 1);
  EXPECT_EQ(std::string(name), std::string(99, 'n'));
  EXPECT_EQ(std::string(value), std::string(8191, 'v'));
  ASSERT_EQ(wmlGetAttribute(NthTag(text, 0), 2, name, value, 1), 1);
  EXPECT_STREQ(value, "2");
}

TEST(WmlGetText, NormalisesBlanksAndSkipsComments) {
  EXPECT_EQ(TextAfter("<p>  Hello\r\n  World  </p>", 0), "Hello   World ");
  EXPECT_EQ(TextAfter("<p>a<!-- x -->b</p>", 0), "ab");
  EXPECT_EQ(TextAfter("<p> <!-- x --> \n <b>", 0), "<none>");
  EXPECT_EQ(TextAfter("<p>x</p>", 0), "x");
  EXPECT_EQ(TextAfter("<p>\tx\t\ty</p>", 0), "x y");
  EXPECT_EQ(TextAfter("<card title=\"a>b\">after</card>", 0), "after");
  EXPECT_EQ(TextAfter("<p>&#0;</p>", 0), "<none>");
  EXPECT_EQ(TextAfter("<p>a &lt; b</p>", 0), "a < b");
  EXPECT_EQ(TextAfter("</p> tail <q>", 0), "tail ");
  EXPECT_EQ(TextAfter("<p title='x>", 0), "<none>");  // the tag never ends
  EXPECT_EQ(TextAfter("<p>end", 0), "end");
}

TEST(WmlGetText, CdataKeepsItsTextAndNormalisesWhatFollows) {
  int result = 0;
  EXPECT_EQ(TextAfter("<p><![CDATA[ <b>&amp;\n ]]>\n more  <q>", 1, 1, &result), " <b>&\n  more");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(TextAfter("<p><![CDATA[]]></p>", 1, 1, &result), "");
  EXPECT_EQ(result, 1);  // a CDATA section always has text
  EXPECT_EQ(TextAfter("<p><![CDATA[open", 1), "open");
}

TEST(WmlGetText, KeepsAtMost8191Characters) {
  std::string text = "<p>" + std::string(10000, 'x') + "<q>";
  EXPECT_EQ(TextAfter(text, 0), std::string(8191, 'x'));
}

TEST(WmlDecodeEntities, NumericNamedUnknownAndOutOfRange) {
  struct Case {
    const char* text;
    const char* utf8;
    const char* cp1252;
  };
  const Case cases[] = {
      {"&#65;&#x41;&AMP;", "AA&", "AA&"},
      {"&#X41;&copy;&lt", "&#X41;&copy;&lt", "&#X41;&copy;&lt"},
      {"&quot;&apos;&Lt;&gt;", "\"'<>", "\"'<>"},
      {"a&#;b&#x;c", "abc", "abc"},                          // character 0 removes itself
      {"&#233;&nbsp;&shy;", "\xC3\xA9\xC2\xA0\xC2\xAD", "\xE9\xA0\xAD"},
      {"&#x20AC;", "\xE2\x82\xAC", "\x80"},
      {"&#x4E2D;", "\xE4\xB8\xAD", "?"},                     // not in code page 1252
      {"&#65601;", "A", "A"},                                // 16 bits: 65601 wraps to 65
      {"&#99999999999999999999;", "\xEF\xBF\xBF", "?"},      // wraps to U+FFFF without overflow
      {"&amp;lt;", "&lt;", "&lt;"},                          // a replacement is not read again
      {"&#x41", "&#x41", "&#x41"},
      {"&&#65;", "&A", "&A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decoded(c.text, 1), c.utf8) << c.text;
    EXPECT_EQ(Decoded(c.text, 0), c.cp1252) << c.text;
  }
}

// The walker answers as the stateless scanner does, for every tag in order,
// on random markup full of quotes, slashes and missing '>'.
TEST(WmlTagWalker, AgreesWithTheScannerOnRandomMarkup) {
  std::mt19937 random(20240518);
  const char alphabet[] = "<<<>>/\"\"''ab =\n!-[]C&;#";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t length = random() % 120;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
    WmlTagWalker walker;
    // As the compiler uses it: the closing '>' found with the content flag
    // serves the text, the walker's own search only the other tags.
    WmlTagWalker reusing;
    char name[kWmlNameSize];
    for (const char* tag = wmlNextTag(text.c_str(), name); tag; tag = wmlNextTag(tag, name)) {
      char a[kWmlValueSize], b[kWmlValueSize], c[kWmlValueSize];
      ASSERT_EQ(walker.HasContent(tag), wmlTagHasContent(tag)) << text;
      int ra = walker.GetText(tag, a, 1);
      int rb = wmlGetText(tag, b, 1);
      ASSERT_EQ(ra, rb) << text;
      if (ra) {
        ASSERT_STREQ(a, b) << text;
      }
      const char* end = nullptr;
      ASSERT_EQ(reusing.HasContent(tag, &end), wmlTagHasContent(tag)) << text;
      int rc = end ? reusing.GetTextAfterEnd(end, c, 1) : reusing.GetText(tag, c, 1);
      ASSERT_EQ(rc, rb) << text;
      if (rc) {
        ASSERT_STREQ(c, b) << text;
      }
    }
  }
}

// Tags that share an unclosed quote or a missing '>' would make every tag
// scan to the end of the deck; the walker keeps the pass linear.
TEST(WmlTagWalker, FinishesOnTagsThatNeverEnd) {
  for (const std::string unit : {"<a", "<a \"", "<a '<b \"", "<a>"}) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += unit;
    text += ">" + std::string(5000, 't');
    WmlTagWalker walker;
    char name[kWmlNameSize];
    char out[kWmlValueSize];
    size_t tags = 0;
    for (const char* tag = wmlNextTag(text.c_str(), name); tag; tag = wmlNextTag(tag, name)) {
      walker.HasContent(tag);
      walker.GetText(tag, out, 1);
      ++tags;
    }
    EXPECT_GE(tags, 200000u) << unit;
  }
}

}  // namespace
