// Charset names to code pages (table, CHARSET.INI, MIME database) and the
// in-place conversions: short buffers, cut and broken sequences, the 1252 table.
#include "gateway/core/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/charset_aliases.h"
#include "platform/program_dir.h"

namespace {

// Runs ConvertToUTF8 on text in a buffer of exactly size bytes (text must fit);
// returns the buffer's text, or "<fail>" when the call returned 0.
std::string Utf8Of(const std::string& text, const char* charset, size_t size = 0) {
  if (size == 0) size = 4 * text.size() + 8;
  std::vector<char> buffer(size, 'X');
  std::memcpy(buffer.data(), text.data(), std::min(text.size() + 1, size));
  if (!ConvertToUTF8(buffer.data(), size, charset)) return "<fail>";
  return std::string(buffer.data(), strnlen(buffer.data(), size));
}

std::string Cp1252Of(const std::string& text, size_t size = 0) {
  if (size == 0) size = text.size() + 1;
  std::vector<char> buffer(size, 'X');
  std::memcpy(buffer.data(), text.data(), std::min(text.size() + 1, size));
  if (!UTF8ToCP1252(buffer.data(), size)) return "<fail>";
  return std::string(buffer.data(), strnlen(buffer.data(), size));
}

std::u16string Ucs2Of(const std::string& text, size_t size = 64) {
  std::vector<uint16_t> out(size, 0xAAAA);
  UTF8ToUCS2(text.c_str(), out.data(), size);
  std::u16string result;
  for (size_t i = 0; i < size && out[i]; ++i) result += static_cast<char16_t>(out[i]);
  return result;
}

// ---- names -----------------------------------------------------------------

TEST(CharsetToCodePage, BuiltInTableNumbersAndDatabase) {
  struct Case {
    const char* name;
    uint32_t codepage;
  };
  const Case cases[] = {
      // the built-in table, any case
      {"us-ascii", 1252}, {"iso-8859-1", 1252}, {"ISO-8859-1", 1252}, {"iso-8859-2", 1250},
      {"iso-8859-4", 1257}, {"iso-8859-5", 1251}, {"koi8-r", 1251}, {"KOI8-RU", 1251}, {"koi", 1251},
      {"iso-8859-6", 1256}, {"iso-8859-7", 1253}, {"iso-8859-8", 1255}, {"iso-8859-9", 1254},
      {"big5", 950}, {"Big-5", 950}, {"gbk", 936}, {"gb2312", 936}, {"gb2312-80", 936},
      {"shift-jis", 932}, {"Shift_JIS", 932}, {"iso-2022-kr", 949}, {"korean", 949}, {"ks_c_5601", 949},
      {"ks_c_5601-1987", 949}, {"ks_c_5601-1989", 949}, {"ksc_5601", 949}, {"KSC5601", 949}, {"ksc-5601", 949},
      // digits are the code page itself
      {"1251", 1251}, {"0065001", 65001}, {"12345", 12345}, {"4294967295", 4294967295u}, {"4294967296", 0},
      // the MIME database, aliases included
      {"utf-8", 65001}, {"latin1", 1252}, {"x-sjis", 932}, {"euc-kr", 949}, {"iso-8859-15", 28605},
      // unknown
      {"", 0}, {"no-such-charset", 0}, {"-1251", 0}, {"1251 ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CharsetToCodePage(c.name), c.codepage) << c.name;
  EXPECT_EQ(CharsetToCodePage(nullptr), 0u);
}

class CharsetIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = plat::ProgramDir();
    char pattern[] = "/tmp/charset_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    plat::SetProgramDirForTest(dir_);
  }
  void TearDown() override {
    plat::SetProgramDirForTest(saved_dir_);
    std::filesystem::remove_all(dir_);
  }
  void WriteIni(const std::string& text) {
    std::ofstream(dir_ + "/CHARSET.INI", std::ios::binary) << text;
  }

  std::string saved_dir_, dir_;
};

TEST_F(CharsetIniTest, IniSitsBetweenTableAndDatabase) {
  WriteIni(
      "[Other]\r\nx-other=1250\r\n"
      "[charset]\r\n"
      "x-baltic = 1257\r\n"
      "X-Cyr=1251\r\n"
      "utf-8=0\r\n"        // 0 falls through to the database
      "latin1=words\r\n"   // not a number: falls through
      "koi8-r=20866\r\n"   // the built-in table comes first
      "x-negative=-5\r\n"
      "x-huge=99999999999\r\n"
      "iso-8859-15=1252\r\n");  // the file comes before the database
  EXPECT_EQ(CharsetToCodePage("x-baltic"), 1257u);
  EXPECT_EQ(CharsetToCodePage("x-cyr"), 1251u);
  EXPECT_EQ(CharsetToCodePage("utf-8"), 65001u);
  EXPECT_EQ(CharsetToCodePage("latin1"), 1252u);
  EXPECT_EQ(CharsetToCodePage("koi8-r"), 1251u);
  EXPECT_EQ(CharsetToCodePage("x-negative"), 0u);
  EXPECT_EQ(CharsetToCodePage("x-huge"), 0u);
  EXPECT_EQ(CharsetToCodePage("iso-8859-15"), 1252u);
  EXPECT_EQ(CharsetToCodePage("x-other"), 0u);

  // A name only the file knows converts by the file's code page.
  EXPECT_EQ(Utf8Of("\xC0", "x-cyr"), "\xD0\x90");  // CYRILLIC CAPITAL A in 1251
}

TEST_F(CharsetIniTest, MissingIniLeavesTableAndDatabase) {
  EXPECT_EQ(CharsetToCodePage("x-baltic"), 0u);
  EXPECT_EQ(CharsetToCodePage("utf-8"), 65001u);
  EXPECT_EQ(CharsetToCodePage("ISO-8859-1"), 1252u);
}

// ---- ConvertToUTF8 -----------------------------------------------------------

TEST(ConvertToUTF8, Cp1252TableMatchesSystemTableAndKeepsTheFiveUndefinedBytes) {
  iconv_t cd = iconv_open("UTF-8", "CP1252");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 1; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    std::string ours = Utf8Of(one, "windows-1252");
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) {
      // the C1 control of the same number, as Windows maps it
      const std::string c1 = {static_cast<char>(0xC2), static_cast<char>(b)};
      EXPECT_EQ(ours, c1) << b;
      continue;
    }
    char out[8] = {};
    char* in = one.data();
    size_t in_left = 1, out_left = sizeof out;
    char* outp = out;
    ASSERT_NE(iconv(cd, &in, &in_left, &outp, &out_left), static_cast<size_t>(-1)) << b;
    EXPECT_EQ(ours, std::string(out, outp)) << b;
  }
  iconv_close(cd);
}

TEST(ConvertToUTF8, StopsBeforeTheFirstCharacterThatDoesNotFit) {
  struct Case {
    const char* text;
    size_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"ab\xE9", 6, "ab\xC3\xA9"},          // fits with its NUL
      {"ab\xE9", 5, "ab\xC3\xA9"},          // exactly
      {"ab\xE9", 4, "ab"},                  // 2 bytes of room for a 2-byte character and NUL: cut
      {"ab\xE9x", 5, "ab\xC3\xA9"},         // what follows the cut is dropped too
      {"\x80", 4, "\xE2\x82\xAC"},          // euro sign: 3 bytes + NUL
      {"\x80", 3, ""},
      {"abc", 4, "abc"},                    // ASCII that fits is never cut
      {"a", 1, ""},                         // room for the NUL only
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.size, 'X');
    std::memcpy(buffer.data(), c.text, std::min(std::strlen(c.text) + 1, c.size));
    ASSERT_NE(ConvertToUTF8(buffer.data(), c.size, "iso-8859-1"), 0) << c.text;
    EXPECT_STREQ(buffer.data(), c.expected) << c.text << " in " << c.size;
  }

  // A buffer without a NUL is read to its end and never past it.
  std::vector<char> full = {'a', 'b', 'c'};
  ASSERT_NE(ConvertToUTF8(full.data(), full.size(), "utf-8"), 0);
  EXPECT_STREQ(full.data(), "ab");
}

TEST(ConvertToUTF8, BrokenAndCutSequences) {
  struct Case {
    const char* charset;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},                  // invalid byte: U+FFFD, go on
      {"utf-8", "a\xE2\x82", "a"},                                  // cut at the end: dropped
      {"utf-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},            // beyond U+FFFF stays 4 bytes
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},                    // HIRAGANA A
      {"x-sjis", "a\x82", "a"},                                     // lead byte cut at the end
      {"shift_jis", "\x82\x20z", "\xEF\xBF\xBD z"},                 // bad trail byte
      {"iso-2022-jp", "\x1B$B$\"\x1B(Bx", "\xE3\x81\x82x"},         // stateful, through the database
      {"euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
      {"big5", "\xA4\x40", "\xE4\xB8\x80"},                         // CJK ONE
      {"utf-16", "A", ""},                                          // one byte of a UTF-16 unit
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8Of(c.text, c.charset), c.expected) << c.charset << " " << c.text;
}

TEST(ConvertToUTF8, RelatedCodePagesOfTheTableReadTheCharsetItself) {
  // The table reports 1251 for KOI8-R and ISO 8859-5, but their letters sit
  // elsewhere: "Privet" in each must come out as the same Cyrillic text.
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  EXPECT_EQ(Utf8Of("\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r"), privet);
  EXPECT_EQ(Utf8Of("\xF0\xD2\xC9\xD7\xC5\xD4", "KOI"), privet);
  EXPECT_EQ(Utf8Of("\xBF\xE0\xD8\xD2\xD5\xE2", "iso-8859-5"), privet);
  EXPECT_EQ(Utf8Of("\xCF\xF0\xE8\xE2\xE5\xF2", "1251"), privet);
  EXPECT_EQ(Utf8Of("\xA9", "iso-8859-2"), "\xC5\xA0");  // S WITH CARON, where 1250 has (c)
}

TEST(ConvertToUTF8, UnknownOrUnconvertibleCharsetLeavesTheText) {
  for (const char* charset : {"no-such-charset", "", "12345", "1"}) {
    char buffer[8] = "\xE9t\xE9";
    EXPECT_EQ(ConvertToUTF8(buffer, sizeof buffer, charset), 0) << charset;
    EXPECT_STREQ(buffer, "\xE9t\xE9") << charset;
  }
  char buffer[4] = "abc";
  EXPECT_EQ(ConvertToUTF8(buffer, 0, "utf-8"), 0);
  EXPECT_EQ(ConvertToUTF8(nullptr, 4, "utf-8"), 0);
  EXPECT_STREQ(buffer, "abc");
}

TEST(ConvertToUTF8, EveryDatabaseCodePageConverts) {
  for (const plat::MimeCharsetKey& key : plat::MimeCharsetDatabase()) {
    std::string name(key.name);
    uint32_t codepage = plat::MimeCharsetCodePage(key.name);
    std::string converted = Utf8Of("Az", name.c_str());
    if (codepage == 1200 || codepage == 1201)
      EXPECT_NE(converted, "<fail>") << name;  // one UTF-16 unit, whatever it reads as
    else
      EXPECT_EQ(converted, "Az") << name;
  }
}

// ---- UCS2ToUTF8 ---------------------------------------------------------------

TEST(UCS2ToUTF8, EncodesWithinTheOutputSize) {
  struct Case {
    std::u16string text;
    size_t size;
    std::string expected;
  };
  const Case cases[] = {
      {u"A\u00E9\u20AC", 16, "A\xC3\xA9\xE2\x82\xAC"},
      {u"A\u00E9\u20AC", 6, "A\xC3\xA9"},           // the euro sign needs 3 + NUL
      {u"A\u00E9\u20AC", 7, "A\xC3\xA9\xE2\x82\xAC"},
      {u"\u00E9", 2, ""},
      {u"\U0001F600", 5, "\xF0\x9F\x98\x80"},      // a surrogate pair is one character
      {u"\U0001F600", 4, ""},
      {std::u16string(1, u'\xD800') + u"x", 8, "\xED\xA0\x80x"},  // a lone surrogate: 3 bytes
      {std::u16string(1, u'\xDC00'), 8, "\xED\xB0\x80"},
      {u"", 4, ""},
      {u"abc", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> text(c.text.begin(), c.text.end());
    text.push_back(0);
    std::vector<char> out(c.size, 'X');
    UCS2ToUTF8(text.data(), out.data(), out.size());
    EXPECT_EQ(std::string(out.data(), strnlen(out.data(), out.size())), c.expected);
    EXPECT_LT(strnlen(out.data(), out.size()), out.size()) << "not NUL-terminated";
  }
}

// ---- UTF8ToUCS2 ---------------------------------------------------------------

TEST(UTF8ToUCS2, DecodesByLeadByte) {
  struct Case {
    std::string text;
    std::u16string expected;
  };
  const Case cases[] = {
      {"A", u"A"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\xF600"},               // 4 bytes: low 16 bits of U+1F600
      {"\xF8\x88\x80\x80\x80", u"-"},                 // 5 bytes whose low 16 bits are 0
      {"\xF9\x80\x81\x82\x83", u"\x1083"},
      {"\xFC\x80\x80\x8F\xBF\xBF", u"\xFFFF"},       // 6 bytes
      {"\x80\xBF\xFE\xFF", u"\x80\xBF\xFE\xFF"},     // no lead: the byte itself
      {"\xC0\x80x", u"-x"},                          // overlong NUL: 0, written as '-'
      {"\xC3", u"-"},                                // 2-byte lead at the end
      {"a\xE2\x82", u"a-"},                          // 3-byte sequence cut by the NUL
      {"\xC3" "A", u"\x00C1"},                       // trail bytes are not checked
  };
  for (const Case& c : cases) EXPECT_EQ(Ucs2Of(c.text), c.expected) << c.text;
}

TEST(UTF8ToUCS2, StopsAtTheNulOfACutSequence) {
  // Bytes after the NUL belong to no text: a cut lead byte must not reach them.
  const char text[] = "\xF0\x9F\0ZZZZ";
  std::vector<uint16_t> out(8, 0xAAAA);
  UTF8ToUCS2(text, out.data(), out.size());
  EXPECT_EQ(out[0], '-');
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0xAAAA);
}

TEST(UTF8ToUCS2, WritesAtMostSizeCharactersWithTheTerminator) {
  std::vector<uint16_t> out(4, 0xAAAA);
  UTF8ToUCS2("abcdef", out.data(), 3);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 'b');
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 0xAAAA);
  UTF8ToUCS2("abcdef", out.data(), 0);
  EXPECT_EQ(out[0], 'a');
}

// ---- UTF8ToCP1252 -------------------------------------------------------------

TEST(UTF8ToCP1252, EveryCp1252ByteComesBack) {
  for (int b = 1; b < 256; ++b) {
    std::string utf8 = Utf8Of(std::string(1, static_cast<char>(b)), "windows-1252");
    EXPECT_EQ(Cp1252Of(utf8), std::string(1, static_cast<char>(b))) << b;
  }
}

TEST(UTF8ToCP1252, NarrowsAndReplaces) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xE2\x82\xAC\xE2\x80\xA6", "\x80\x85"},          // euro sign, ellipsis
      {"\xC2\x81\xC2\x9D", "\x81\x9D"},                   // two of the five undefined bytes
      {"\xC2\x80\xC2\x9F", "??"},                        // other C1 controls: not in 1252
      {"\xD0\x96\xE3\x81\x82", "??"},                    // Cyrillic, Hiragana: no best fit
      {"x\xC3", "x?"},                                   // cut sequence
      {"\xE9</p>", "?</p>"},                             // stray lead byte: the markup stays
      {"a\xC3" "A\xE2\x82" "b", "a?A??b"},                // continuation bytes missing
      {"\xF0\x9F\x98" "<", "???" "<"},                     // 4-byte lead cut short
      {"\xF0\x9F\x98\x80", "?"},                         // low 16 bits U+F600: not in 1252
  };
  for (const Case& c : cases) EXPECT_EQ(Cp1252Of(c.text), c.expected) << c.text;
}

TEST(UTF8ToCP1252, StaysInsideTheBuffer) {
  std::vector<char> full = {'a', static_cast<char>(0xC3), static_cast<char>(0xA9), 'b'};  // no NUL
  ASSERT_NE(UTF8ToCP1252(full.data(), full.size()), 0);
  EXPECT_STREQ(full.data(), "a\xE9" "b");

  std::vector<char> tight = {static_cast<char>(0xC3), static_cast<char>(0xA9)};  // the NUL has no room
  ASSERT_NE(UTF8ToCP1252(tight.data(), tight.size()), 0);
  EXPECT_STREQ(tight.data(), "\xE9");

  char one[1] = {'a'};
  ASSERT_NE(UTF8ToCP1252(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(UTF8ToCP1252(one, 0), 0);
}

TEST(CharUpper, AsciiLettersOnly) {
  char text[] = "abz AZ-09 \xE9\xFF{}`";
  EXPECT_EQ(CharUpper(text), text);
  EXPECT_STREQ(text, "ABZ AZ-09 \xE9\xFF{}`");
  EXPECT_EQ(CharUpperChar('q'), 'Q');
  EXPECT_EQ(CharUpperChar('\xE0'), '\xE0');
}

}  // namespace
