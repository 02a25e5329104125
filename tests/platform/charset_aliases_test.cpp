// The MIME charset database: the names the gateway relies on, the alias walk
// with its key limit, and the consistency of the built-in table.
#include "platform/charset_aliases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini_file.h"

namespace {

TEST(MimeCharsetDatabase, KnownNamesGiveTheirCodePages) {
  struct Case {
    const char* name;
    uint32_t codepage;
  };
  const Case cases[] = {
      {"utf-8", 65001},        {"UTF-8", 65001},        {"utf-16", 1200},        {"windows-1250", 1250},
      {"windows-1251", 1251},  {"windows-1252", 1252},  {"windows-1253", 1253},  {"windows-1254", 1254},
      {"windows-1255", 1255},  {"windows-1256", 1256},  {"windows-1257", 1257},  {"Windows-1258", 1258},
      {"iso-8859-13", 28603},  {"iso-8859-15", 28605},  {"iso-8859-3", 28593},   {"koi8-u", 21866},
      {"euc-jp", 51932},       {"euc-kr", 949},         {"iso-2022-jp", 50220},  {"latin1", 1252},
      {"LATIN1", 1252},        {"cp1252", 1252},        {"x-sjis", 932},         {"utf8", 65001},
      {"latin9", 28605},       {"cp866", 866},          {"csiso2022jp", 50220},  {"gb18030", 54936},
      {"no-such-charset", 0},  {"", 0},                 {"utf-8 ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::MimeCharsetCodePage(c.name), c.codepage) << c.name;
}

// Chain k0 -> k1 -> ... -> k<last>, where k<last> has code page 777.
std::vector<plat::MimeCharsetKey> Chain(int last, std::vector<std::string>& names) {
  names.clear();
  for (int i = 0; i <= last; ++i) names.push_back("k" + std::to_string(i));
  std::vector<plat::MimeCharsetKey> db;
  for (int i = 0; i < last; ++i) db.push_back({names[i], names[i + 1], 0});
  db.push_back({names[last], {}, 777});
  return db;
}

TEST(MimeCharsetDatabase, AliasWalkOpensAtMostElevenKeys) {
  std::vector<std::string> names;
  auto eleven = Chain(10, names);  // k0 .. k10: the eleventh key holds the code page
  EXPECT_EQ(plat::MimeCharsetCodePage("k0", eleven), 777u);
  EXPECT_EQ(plat::MimeCharsetCodePage("K3", eleven), 777u);

  auto twelve = Chain(11, names);  // the eleventh key opened is again an alias
  EXPECT_EQ(plat::MimeCharsetCodePage("k0", twelve), 0u);
  EXPECT_EQ(plat::MimeCharsetCodePage("k1", twelve), 777u);
}

TEST(MimeCharsetDatabase, BrokenKeysGiveZero) {
  const std::string long_alias(plat::kMimeAliasBytes, 'a');
  const std::vector<plat::MimeCharsetKey> db = {
      {"loop-a", "loop-b", 0},    {"loop-b", "loop-a", 0},  // aliases of each other
      {"dangling", "missing", 0},                           // alias of a name with no key
      {"empty", {}, 0},                                     // neither alias nor code page
      {"unreadable", long_alias, 1257},                     // alias too long to read: its code page counts
      {"fits", std::string_view(long_alias).substr(1), 1257},
      {std::string_view(long_alias).substr(1), {}, 42},
  };
  EXPECT_EQ(plat::MimeCharsetCodePage("loop-a", db), 0u);
  EXPECT_EQ(plat::MimeCharsetCodePage("dangling", db), 0u);
  EXPECT_EQ(plat::MimeCharsetCodePage("empty", db), 0u);
  EXPECT_EQ(plat::MimeCharsetCodePage("unreadable", db), 1257u);
  EXPECT_EQ(plat::MimeCharsetCodePage("fits", db), 42u);
}

TEST(MimeCharsetDatabase, BuiltInTableIsConsistent) {
  auto db = plat::MimeCharsetDatabase();
  for (size_t i = 0; i < db.size(); ++i) {
    const plat::MimeCharsetKey& key = db[i];
    EXPECT_EQ(plat::FindMimeCharsetKey(db, key.name), &key) << "duplicate name " << key.name;
    EXPECT_NE(plat::MimeCharsetCodePage(key.name), 0u) << key.name;
    if (!key.alias.empty()) {
      EXPECT_EQ(key.codepage, 0u) << key.name;
      const plat::MimeCharsetKey* target = plat::FindMimeCharsetKey(db, key.alias);
      ASSERT_NE(target, nullptr) << key.name;
      EXPECT_TRUE(target->alias.empty()) << key.name << " is an alias of an alias";
    }
  }
}

}  // namespace
