// The Users page's model: the file read into the sorted list, the masked
// display, "&Add" with its refusals and the replace question (No leaves the
// line), "&Remove", the switches' keys, and the exact USERS.TXT after Apply:
// written whole with mode 0600, removed when emptied, re-created after.
#include "panel/user_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "tests/panel/test_util.h"

namespace {

using panel::UserField;
using panel::UserList;

TEST(UserFile, Parse) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"sorted without regard to case, blanks skipped", "  zed,pw\r\nAlice, secret \r\n10.1.0.0,255.255.0.0\r\n",
       {"10.1.0.0\t255.255.0.0", "Alice\t secret ", "zed\tpw"}},
      {"runs of control characters end lines; empty lines skipped", "a,1\n\n\r\n   \n\tb,2\x01" "c,3",
       {"a\t1", "b\t2", "c\t3"}},
      {"every comma becomes a TAB; an empty password stays", "u,p,q\r\nv,\r\n", {"u\tp\tq", "v\t"}},
      {"a line is cut at 499 characters", std::string(600, 'x') + "\r\ny,1", {std::string(499, 'x'), "y\t1"}},
      {"bytes from 128 up belong to the line", "n\xC3\xA9,p\r\n", {"n\xC3\xA9\tp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(panel::ParseUserFile(c.text), c.lines) << c.what;
}

// A password is masked unless both halves pass a strict dotted-address test; "10.1" has too few
// parts, so its password is masked.
TEST(UserFile, Display) {
  EXPECT_EQ(panel::DisplayUserLine("alice\tsecret"), "alice\t********");
  EXPECT_EQ(panel::DisplayUserLine("alice\t"), "alice\t");
  EXPECT_EQ(panel::DisplayUserLine("10.1.0.0\t255.255.0.0"), "10.1.0.0\t255.255.0.0");
  EXPECT_EQ(panel::DisplayUserLine("255.255.255.255\t0.0.0.0"), "255.255.255.255\t0.0.0.0");
  EXPECT_EQ(panel::DisplayUserLine("10.1\tpw"), "10.1\t********") << "the strict test: not an address";
}

TEST(UserFile, AddAndRemove) {
  UserList list;
  list.lines = {"Bob\told"};
  int asked = 0;
  // Each call builds a question callback that counts how often it is asked and gives a fixed
  // answer.
  auto answer = [&](bool yes) {
    return [&asked, yes] {
      ++asked;
      return yes;
    };
  };
  struct Case {
    const char* what;
    const char* name;
    const char* password;
    bool yes;
    const char* refusal;  // nullptr: no refusal
    UserField focus;
    bool added;
    int asked;
  } cases[] = {
      {"empty name does nothing", "", "x", true, nullptr, UserField::kName, false, 0},
      {"name with a comma", "a,b", "x", true, panel::kUserNameInvalidMessage, UserField::kName, false, 0},
      {"name with a control character", "a\tb", "x", true, panel::kUserNameInvalidMessage, UserField::kName, false, 0},
      {"existing name answered No", "bob", "new", false, nullptr, UserField::kName, false, 1},
      {"existing name, Yes, password with a comma", "BOB", "a,b", true, panel::kPasswordInvalidMessage,
       UserField::kPassword, false, 1},
      {"new name, password with CR LF", "carol", "a\r\nb", true, panel::kPasswordInvalidMessage, UserField::kPassword,
       false, 0},
      {"new name, empty password", "carol", "", true, nullptr, UserField::kName, true, 0},
  };
  for (const auto& c : cases) {
    asked = 0;
    const std::vector<std::string> before = list.lines;
    auto result = panel::AddUser(list, c.name, c.password, answer(c.yes));
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(result.added, c.added) << c.what;
    if (c.refusal) {
      ASSERT_TRUE(result.refusal) << c.what;
      EXPECT_EQ(result.refusal->text, c.refusal) << c.what;
      EXPECT_EQ(result.refusal->icon, panel::MessageIcon::kError) << c.what;
      EXPECT_EQ(result.refusal->focus, c.focus) << c.what;
    } else {
      EXPECT_FALSE(result.refusal) << c.what;
    }
    if (!c.added) {
      EXPECT_EQ(list.lines, before) << c.what;
    }
  }
  // Only carol survived the table; the empty password is kept as "carol\t".
  EXPECT_EQ(list.lines, (std::vector<std::string>{"Bob\told", "carol\t"}));
  EXPECT_TRUE(list.changed);

  // Replacing takes the newly typed spelling "bob" and selects the replaced line.
  auto replaced = panel::AddUser(list, "bob", "new", [] { return true; });
  EXPECT_TRUE(replaced.added);
  EXPECT_EQ(list.lines, (std::vector<std::string>{"bob\tnew", "carol\t"}));
  EXPECT_EQ(replaced.selected, 0);
  // "bo" is another account, not bob's.
  EXPECT_EQ(panel::AddUser(list, "bo", "x", nullptr).selected, 0);
  EXPECT_EQ(list.lines.size(), 3u);

  UserList untouched;
  untouched.lines = {"a\t1"};
  // An index of -1 removes nothing and leaves changed false.
  EXPECT_EQ(panel::RemoveUser(untouched, -1), -1);
  EXPECT_FALSE(untouched.changed);
  // Removing the only line returns -1, since no line is left to select.
  EXPECT_EQ(panel::RemoveUser(untouched, 0), -1);
  EXPECT_TRUE(untouched.changed);
}

TEST(UserFile, Switches) {
  plat::IniFile ini;
  // "Yes" and "1" read as true and "no" as false; the key missing from the text loads as false.
  ini.LoadText("[TOLVA]\nRequirePasswordHTTP=Yes\nDigestAuthentication=1\nRequirePasswordWSP=no\n");
  panel::UserSwitches s = panel::LoadUserSwitches(ini);
  EXPECT_EQ(s, (panel::UserSwitches{true, true, false, false}));
  s.digest = false;
  s.radius = true;
  const std::string text = plat::IniApplyChanges("[TOLVA]\r\nRequirePasswordHTTP=Yes\r\nDigestAuthentication=1\r\n",
                                                 panel::UserSwitchWrites(s));
  // A switch turned off removes its key rather than writing No, a switch turned on is written as
  // "Yes", and lines come out in CR LF.
  EXPECT_EQ(text, "[TOLVA]\r\nRequirePasswordHTTP=Yes\r\nRequirePasswordRadius=Yes\r\n");
}

class UsersApply : public ::testing::Test {
 protected:
  std::string Ini() const { return dir_ + "TOLVA.INI"; }
  std::string Users() const { return dir_ + "USERS.TXT"; }
  // Keeps the permission bits; if stat fails, st stays zeroed and the mode reads 0.
  unsigned Mode() const {
    struct stat st {};
    stat(Users().c_str(), &st);
    return st.st_mode & 07777;
  }
  paneltest::TempDir dir_;
};

TEST_F(UsersApply, FileWrittenWholeRemovedAndRecreated) {
  paneltest::WriteFile(Users(), " zed,pw\r\n10.1.0.0, 255.255.0.0\r\nalice,a b \r\n");
  UserList list;
  ASSERT_EQ(panel::LoadUserFile(Users(), list), panel::UserFileLoad::kLoaded);
  EXPECT_FALSE(list.changed);

  // Unchanged list: the file is not touched.
  panel::UserSwitches s;
  // An unchanged list leaves the file byte for byte, leading space included, even though TOLVA.INI
  // does not exist.
  EXPECT_EQ(panel::ApplyUsersPage(Ini(), Users(), s, list), 0);
  EXPECT_EQ(paneltest::ReadFile(Users()), " zed,pw\r\n10.1.0.0, 255.255.0.0\r\nalice,a b \r\n");

  ASSERT_TRUE(panel::AddUser(list, "bob", "pw2", nullptr).added);
  EXPECT_EQ(panel::ApplyUsersPage(Ini(), Users(), s, list), 0);
  // Once changed, the file is rewritten in sorted order with the leading blank gone, TABs turned
  // back into commas, CR LF endings and trailing blanks kept.
  EXPECT_EQ(paneltest::ReadFile(Users()), "10.1.0.0, 255.255.0.0\r\nalice,a b \r\nbob,pw2\r\nzed,pw\r\n");
  EXPECT_EQ(Mode(), 0600u);

  while (!list.lines.empty()) panel::RemoveUser(list, 0);
  EXPECT_EQ(panel::ApplyUsersPage(Ini(), Users(), s, list), 0);
  EXPECT_FALSE(std::filesystem::exists(Users()));
  // A missing file loads as kMissing with an empty list.
  EXPECT_EQ(panel::LoadUserFile(Users(), list), panel::UserFileLoad::kMissing);
  EXPECT_TRUE(list.lines.empty());

  // A new file is created again with the same mode, and the empty password is written as "carol,".
  ASSERT_TRUE(panel::AddUser(list, "carol", "", nullptr).added);
  EXPECT_EQ(panel::ApplyUsersPage(Ini(), Users(), s, list), 0);
  EXPECT_EQ(paneltest::ReadFile(Users()), "carol,\r\n");
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(UsersApply, UnreadableFileIsNotLoaded) {
  // A directory stands at the file's path, so it cannot be read as a file: the load fails and the
  // list stays empty.
  std::filesystem::create_directory(Users());
  UserList list;
  EXPECT_EQ(panel::LoadUserFile(Users(), list), panel::UserFileLoad::kFailed);
  EXPECT_TRUE(list.lines.empty());
}

}  // namespace
