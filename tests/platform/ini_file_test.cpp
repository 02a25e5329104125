// INI reading as the settings passes rely on it: the quirk table of the
// private-profile rules (names in any case, blanks, quotes, comments, missing
// versus empty keys, the size - 1 cut, first section and key winning, lines
// without "=", CR LF, the UTF-8 BOM), section and key order, loading from a
// file (a failed or repeated load never keeps an old snapshot), and the
// number and name helpers the settings use.
#include "platform/ascii_case.h"
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Each case loads its text into a fresh IniFile, so no case sees another's sections, then checks
// Get and Has apart: Has tells present from missing, while Get alone cannot, since a missing key
// gives the default and an empty value gives "".
TEST(IniFile, QuirkTable) {
  // size is the buffer size given to Get; the result keeps at most size - 1 characters, so
  // "abcdef" with size 4 gives "abc", with size 7 all six, and size 0 gives "" even for a key that
  // is present.
  struct Case {
    const char* what;
    const char* text;
    const char* section;
    const char* key;
    const char* def;
    size_t size;
    const char* expected;
    bool has;
  };
  // The default passes through the same cut as a value: "abcdef" with size 3 gives "ab" while Has
  // stays false.
  const Case cases[] = {
      {"names match in any case", "[Tolva]\r\nDebug=yes\r\n", "tOLVA", "DEBUG", "D", 250, "yes", true},
      {"blanks before [ and before a key", "  \t[Tolva]\n \tDebug=yes\n", "Tolva", "Debug", "D", 250, "yes", true},
      {"blanks and tabs around key and value", "[S]\n \t Key \t=\t yes it is \t \n", "S", "key", "D", 250,
       "yes it is", true},
      {"double quotes removed, inner blanks kept", "[S]\nk = \" a b \"\n", "S", "k", "D", 250, " a b ", true},
      {"single quotes removed", "[S]\nk='x'\n", "S", "k", "D", 250, "x", true},
      {"mismatched quotes kept", "[S]\nk=\"x'\n", "S", "k", "D", 250, "\"x'", true},
      {"a lone quote kept", "[S]\nk=\"\n", "S", "k", "D", 250, "\"", true},
      {"empty quotes give empty", "[S]\nk=\"\"\n", "S", "k", "D", 250, "", true},
      {"comment line is no key", "[S]\n;k=commented\n", "S", "k", "D", 250, "D", false},
      {"comment after blanks is no key", "[S]\n \t; k=commented\nk=real\n", "S", "k", "D", 250, "real", true},
      {"no inline comments", "[S]\nk=Yes ; x\n", "S", "k", "D", 250, "Yes ; x", true},
      {"missing section gives the default", "[S]\nk=v\n", "T", "k", "D", 250, "D", false},
      {"missing key gives the default", "[S]\nk=v\n", "S", "j", "D", 250, "D", false},
      {"empty value is present and empty", "[S]\nk=\n", "S", "k", "D", 250, "", true},
      {"blank value is present and empty", "[S]\r\nk= \t \r\n", "S", "k", "D", 250, "", true},
      {"value cut to size - 1", "[S]\nk=abcdef\n", "S", "k", "D", 4, "abc", true},
      {"value of size - 1 kept whole", "[S]\nk=abcdef\n", "S", "k", "D", 7, "abcdef", true},
      {"default cut to size - 1", "[S]\n", "S", "k", "abcdef", 3, "ab", false},
      {"size 0 gives empty", "[S]\nk=abc\n", "S", "k", "D", 0, "", true},
      {"first section of a name wins", "[S]\nk=1\n[s]\nk=2\n", "S", "k", "D", 250, "1", true},
      {"keys of a repeated section are ignored", "[S]\nk=1\n[s]\nj=2\n", "S", "j", "D", 250, "D", false},
      {"a later section is read after a repeated one", "[S]\n[T]\n[S]\n[U]\nk=u\n", "U", "k", "D", 250, "u", true},
      {"first key of a name wins", "[S]\nk=1\nK=2\n", "S", "k", "D", 250, "1", true},
      {"line without = is no key", "[S]\nk\n", "S", "k", "D", 250, "D", false},
      {"line without = does not end the section", "[S]\njunk line\nk=2\n", "S", "k", "D", 250, "2", true},
      {"= inside a value", "[S]\nurl=a=b\n", "S", "url", "D", 250, "a=b", true},
      {"keys before the first section belong to none", "k=v\n[S]\n", "S", "k", "D", 250, "D", false},
      {"CR LF read like LF", "[S]\r\nk=v\r\n\r\n[T]\r\nj=w\r\n", "T", "j", "D", 250, "w", true},
      {"CR LF around a quoted value", "[S]\r\nk=\"v\"\r\n", "S", "k", "D", 250, "v", true},
      {"last line without a line end", "[S]\nk=v", "S", "k", "D", 250, "v", true},
      {"leading UTF-8 BOM skipped", "\xEF\xBB\xBF[S]\r\nk=v\r\n", "S", "k", "D", 250, "v", true},
      {"no sections at all", "", "S", "k", "D", 250, "D", false},
  };
  for (const Case& c : cases) {
    // Names the failing case by its what text, since the loop runs one assertion set for every
    // row.
    SCOPED_TRACE(c.what);
    plat::IniFile ini;
    ini.LoadText(c.text);
    // LoadText counts as loaded even for text with no sections, as the last case shows.
    EXPECT_TRUE(ini.loaded());
    EXPECT_EQ(ini.Get(c.section, c.key, c.def, c.size), c.expected);
    EXPECT_EQ(ini.Has(c.section, c.key), c.has);
  }
}

// A section name seen again in any case, here [TOLVA] after [Tolva], is neither listed again nor
// read, so c=4 cannot be reached; within Tolva, B=3 repeats b and is dropped, leaving b then a.
TEST(IniFile, SectionsAndKeysInFileOrderFirstOfEachName) {
  plat::IniFile ini;
  ini.LoadText(
      "[Tolva]\r\nb=1\r\na=2\r\nB=3\r\n"
      "[RadiusNASIP-10.0.0.2]\r\nSecret=x\r\n"
      "[RadiusNASIP-10.0.0.1]\r\n"
      "[TOLVA]\r\nc=4\r\n");
  // Three names, not four: the repeated Tolva is gone and the order is that of first appearance,
  // not sorted.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Tolva", "RadiusNASIP-10.0.0.2", "RadiusNASIP-10.0.0.1"}));
  using Keys = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ini.Keys("tolva"), (Keys{{"b", "1"}, {"a", "2"}}));
  // A section with no keys is still listed by Sections, yet Keys gives the same empty list as for
  // a section that does not exist.
  EXPECT_EQ(ini.Keys("RadiusNASIP-10.0.0.1"), Keys{});
  EXPECT_EQ(ini.Keys("missing"), Keys{});
}

class IniFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ini_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The trailing "/" lets Write and the tests append file names directly to dir_.
    dir_ = tmpl + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + name, std::ios::binary) << content;
    return dir_ + name;
  }
  std::string dir_;
};

// Each Load replaces the whole snapshot; a failed Load leaves nothing behind, so Get answers from
// defaults only.
TEST_F(IniFileOnDisk, LoadReplacesTheSnapshotAndMissingFileGivesDefaults) {
  // BOM and CR LF together, as a file saved by a Windows editor might be.
  const std::string first = Write("TOLVA.INI", "\xEF\xBB\xBF[Tolva]\r\nDebug=yes\r\nPort=\r\n");
  const std::string second = Write("OTHER.INI", "[Other]\nk=v\n");

  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(first));
  EXPECT_TRUE(ini.loaded());
  EXPECT_EQ(ini.Get("TOLVA", "debug", "no", 250), "yes");
  // Port is present but empty, so the stored "" wins over the default "9201".
  EXPECT_EQ(ini.Get("Tolva", "Port", "9201", 250), "");

  ASSERT_TRUE(ini.Load(second));
  // The second file's load drops every section of the first.
  EXPECT_FALSE(ini.Has("Tolva", "Debug"));
  EXPECT_EQ(ini.Get("Other", "k", "", 250), "v");

  // A missing file fails the load, clears loaded() and the sections, and Get falls back to its
  // default.
  EXPECT_FALSE(ini.Load(dir_ + "MISSING.INI"));
  EXPECT_FALSE(ini.loaded());
  EXPECT_TRUE(ini.Sections().empty());
  EXPECT_EQ(ini.Get("Other", "k", "def", 250), "def");

  // A directory fails like a missing file and keeps the snapshot empty.
  EXPECT_FALSE(ini.Load(dir_));  // a directory is no file
  EXPECT_EQ(ini.Get("Other", "k", "def", 250), "def");

  // IniRead reads the file for one lookup under the same size rule: size 3 keeps two characters of
  // "yes", giving "ye".
  EXPECT_EQ(plat::IniRead(first, "tolva", "DEBUG", "no", 3), "ye");
  EXPECT_EQ(plat::IniRead(dir_ + "MISSING.INI", "Tolva", "Debug", "no", 250), "no");
}

// Leading blanks are skipped, one sign is taken, decimal digits are read up to the first other
// character, and no digits gives 0.
TEST(ParseIniInt, NumbersAsTheSettingsReadThem) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // Overflow clamps rather than wraps: one past INT64_MAX gives INT64_MAX, and INT64_MIN itself is
  // reached exactly; "0x10" stops at the x and gives 0.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"  \t42", 42},
      {"-7", -7},
      {"+8", 8},
      {"12abc", 12},
      {"12 34", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"- 5", 0},
      {"0x10", 0},
      {"4294967296", 4294967296LL},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  // The text is quoted in the message so blank and empty inputs stay visible in a failure.
  for (const Case& c : cases) EXPECT_EQ(plat::ParseIniInt(c.text), c.expected) << '"' << c.text << '"';
}

// Only A to Z and a to z fold; equal length is required, so a prefix is no match.
TEST(EqualsNoCase, AsciiOnly) {
  EXPECT_TRUE(plat::EqualsNoCase("Tolva", "tOLVA"));
  EXPECT_TRUE(plat::EqualsNoCase("", ""));
  EXPECT_FALSE(plat::EqualsNoCase("Tolva", "Tolv"));
  EXPECT_FALSE(plat::EqualsNoCase("Tolva", "Tolvb"));
  EXPECT_FALSE(plat::EqualsNoCase("@", "`"));              // 0x40 / 0x60 differ by the case bit only
  EXPECT_FALSE(plat::EqualsNoCase("\xC4", "\xE4"));        // Latin-1 A/a umlaut: not ASCII
}

}  // namespace
