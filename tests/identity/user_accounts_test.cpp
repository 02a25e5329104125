// User accounts of USERS.TXT: the line syntax seen by the account, password
// and address checks (cases, blanks, empty passwords, duplicates, masks);
// address lines never usable as accounts and loose numeric names never
// trusted addresses; the switches of TOLVA.INI; reload on change, the old text
// kept when the file goes or cannot be read, an unreadable file told once
// per failure period and again when it can be read; the loader thread
// picking up an edit within its one-second pass.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "gateway/identity/user_accounts.h"
#include "identity_test_env.h"
#include "platform/clock.h"

namespace {

class UserAccountsTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    ResetUserAccountsForTest();
  }
  void TearDown() override {
    ResetUserAccountsForTest();
    IdentityEnvTest::TearDown();
  }

  void Load(const std::string& text) {
    Write("USERS.TXT", text);
    UserAccountsLoadPass();
  }

  static std::string Password(const char* user, size_t size = 100) {
    std::string out(size, 'x');
    if (!GetUserAccountPassword(user, out.data(), size)) return "<none>";
    return out.c_str();
  }
};

TEST_F(UserAccountsTest, NothingLoadedRefusesEverything) {
  UserAccountsLoadPass();
  EXPECT_EQ(CheckUserAccount("alice", "pw"), 0);
  EXPECT_EQ(CheckUserAccountAddress("10.1.2.3"), 0);
  char out[8] = "junk";
  EXPECT_EQ(GetUserAccountPassword("alice", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST_F(UserAccountsTest, AccountLines) {
  static const char kFile[] =
      "  Alice,  Secret\r\n"
      "bob,trail \r\n"
      "carol ,pw\r\n"
      "dave,\r\n"
      "erin,one\r\n"
      "erin,two\r\n"
      "frank,a b,c\r\n"
      "\r\n\r\n\x01\x02"
      "grace,g1\0hank,h1\n\tivan,i1";
  Load(std::string(kFile, sizeof kFile - 1));
  struct Case {
    const char* user;
    const char* password;
    int ok;
  } const cases[] = {
      {"alice", "secret", 1},   {"ALICE", "SECRET", 1},  // leading blank and blank after comma, any case
      {"alice", " Secret", 0},  {"alic", "Secret", 0},   {"alice", "Secre", 0},
      {"bob", "trail", 0},      {"bob", "trail ", 1},    // trailing blank belongs to the password
      {"carol", "pw", 0},       {"carol ", "pw", 1},     // blank before the comma belongs to the name
      {"dave", "", 1},          {"dave", "x", 0},        {"alice", "", 0},  // empty only matches empty
      {"erin", "one", 1},       {"erin", "two", 1},      // either line of a user
      {"frank", "a b,c", 1},    {"frank,a b", "c", 0},   // the name runs to the first comma
      {"grace", "g1", 1},       {"hank", "h1", 1},       // NUL and LF end lines too
      {"ivan", "i1", 1},        {"\tivan", "i1", 0},     // a tab ends a line like CR and LF
      {"", "", 0},              {nullptr, "x", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckUserAccount(c.user, c.password), c.ok) << (c.user ? c.user : "(null)") << "/" << c.password;
  EXPECT_EQ(CheckUserAccount("dave", nullptr), 1);

  EXPECT_EQ(Password("ALICE"), "Secret");
  EXPECT_EQ(Password("erin"), "one") << "the first line of a user";
  EXPECT_EQ(Password("bob"), "trail ");
  EXPECT_EQ(Password("dave"), "");
  EXPECT_EQ(Password("nobody"), "<none>");
  EXPECT_EQ(Password("alice", 4), "Sec") << "cut to the output size";
}

TEST_F(UserAccountsTest, AddressLines) {
  Load("10.1.0.0, 255.255.0.0\r\n192.168.7.9\r\n172.16.0.1,junk\r\n");
  struct Case {
    const char* client;
    int ok;
  } const cases[] = {
      {"10.1.2.3", 1},    {"10.1.255.255", 1}, {"10.2.0.1", 0},  // 10.1.0.0/255.255.0.0
      {"192.168.7.9", 1}, {"192.168.7.8", 0},                    // no mask: that address only
      {"172.16.0.1", 1},  {"172.16.0.2", 0},                     // bad mask: that address only
      {"10.1", 0},        {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckUserAccountAddress(c.client), c.ok) << c.client;
  EXPECT_EQ(CheckUserAccountAddress(nullptr), 0);

  Load("255.255.255.255,0.0.0.0\r\n");
  EXPECT_EQ(CheckUserAccountAddress("203.0.113.5"), 1) << "mask 0.0.0.0 covers every client";
}

TEST_F(UserAccountsTest, AddressLinesAreNeverAccounts) {
  Load("10.1.0.0,255.255.0.0\r\n10.9.9.9 ,pw\r\n0,0\r\n1234,pw\r\n10.1,short\r\n");
  EXPECT_EQ(CheckUserAccount("10.1.0.0", "255.255.0.0"), 0);
  EXPECT_EQ(Password("10.1.0.0"), "<none>");
  EXPECT_EQ(CheckUserAccount("10.9.9.9 ", "pw"), 0) << "an address with trailing blanks is still an address";
  // Loose numeric forms are accounts, never trusted addresses.
  EXPECT_EQ(CheckUserAccount("0", "0"), 1);
  EXPECT_EQ(CheckUserAccount("1234", "pw"), 1);
  EXPECT_EQ(CheckUserAccount("10.1", "short"), 1);
  EXPECT_EQ(CheckUserAccountAddress("0.0.0.0"), 0);
  EXPECT_EQ(CheckUserAccountAddress("0.0.4.210"), 0);
  EXPECT_EQ(CheckUserAccountAddress("203.0.113.5"), 0);
  EXPECT_EQ(CheckUserAccountAddress("10.1.3.4"), 1);
}

TEST_F(UserAccountsTest, IsIPv4AddressText) {
  const std::pair<const char*, int> cases[] = {
      {"10.1.2.3", 1}, {"255.255.255.255", 1}, {"10.1.2.3  ", 1}, {" 10.1.2.3", 0},
      {"10.1.2", 0},   {"1234", 0},            {"0x0a.1.2.3", 0}, {"10.1.2.256", 0},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsIPv4AddressText(text), ok) << text;
  EXPECT_EQ(IsIPv4AddressText(nullptr), 0);
}

TEST_F(UserAccountsTest, ReloadKeepsOldTextWhenFileGoesOrCannotBeRead) {
  Load("alice,one\r\n");
  Load("alice,two\r\n");
  EXPECT_EQ(CheckUserAccount("alice", "two"), 1);
  EXPECT_EQ(CheckUserAccount("alice", "one"), 0);

  std::filesystem::remove(Path("USERS.TXT"));
  UserAccountsLoadPass();
  EXPECT_EQ(CheckUserAccount("alice", "two"), 1) << "a deleted file keeps the last accounts";

  if (geteuid() != 0) {  // root reads every file
    Write("USERS.TXT", "alice,three\r\n");
    chmod(Path("USERS.TXT").c_str(), 0);
    UserAccountsLoadPass();
    EXPECT_EQ(CheckUserAccount("alice", "two"), 1) << "an unreadable file keeps the last accounts";
    chmod(Path("USERS.TXT").c_str(), 0644);
    UserAccountsLoadPass();
    EXPECT_EQ(CheckUserAccount("alice", "three"), 1) << "retried once readable, same stamp";
  }

  StopUserAccounts();
  EXPECT_EQ(CheckUserAccount("alice", "three"), 0);
}

// A USERS.TXT that exists but cannot be read (here a directory by that name,
// which no account reads as a file) is told once on standard error and in the
// error log however many passes look at it, and again when it can be read;
// a later failure starts a new period and is told again.
TEST_F(UserAccountsTest, UnreadableFileToldOnceAndWhenReadableAgain) {
  const plat::LocalTime now = plat::LocalNow();
  char error_log[32];
  snprintf(error_log, sizeof error_log, "ERROR-%04d%02d%02d.LOG", now.year, now.month, now.day);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  };
  const std::string cannot = "cannot read the user file " + Path("USERS.TXT") + ": not a regular file; ";
  const std::string again = "the user file " + Path("USERS.TXT") + " can be read again; its accounts are in force";
  auto passes = [](int n) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) UserAccountsLoadPass();
    return ::testing::internal::GetCapturedStderr();
  };

  // Nothing loaded yet: every login fails meanwhile, and the message says so.
  std::filesystem::create_directory(Path("USERS.TXT"));
  std::string said = passes(3);
  EXPECT_EQ(count(said, cannot + "no account is loaded until it can be read"), 1u) << said;
  EXPECT_EQ(count(Read(error_log), "\"ERROR USERS.TXT\" \"\" \"The user file cannot be read: not a regular file"), 1u)
      << Read(error_log);

  std::filesystem::remove(Path("USERS.TXT"));
  Write("USERS.TXT", "alice,one\r\n");
  said = passes(3);
  EXPECT_EQ(count(said, again), 1u) << said;
  EXPECT_EQ(said.find("cannot read"), std::string::npos) << said;
  EXPECT_EQ(count(Read(error_log), "\"ERROR USERS.TXT\" \"\" \"The user file can be read again"), 1u)
      << Read(error_log);
  EXPECT_EQ(CheckUserAccount("alice", "one"), 1);

  // A second period: the accounts loaded last stay in force, told once more.
  std::filesystem::remove(Path("USERS.TXT"));
  std::filesystem::create_directory(Path("USERS.TXT"));
  said = passes(3);
  EXPECT_EQ(count(said, cannot + "the accounts loaded last stay in force until it can be read"), 1u) << said;
  EXPECT_EQ(count(Read(error_log), "\"ERROR USERS.TXT\" \"\" \"The user file cannot be read"), 2u) << Read(error_log);
  EXPECT_EQ(CheckUserAccount("alice", "one"), 1);
  said = passes(2);
  EXPECT_EQ(said.find("user file"), std::string::npos) << said;
}

TEST_F(UserAccountsTest, SwitchesFollowTolvaIni) {
  EXPECT_EQ(GetRequirePasswordWSP() + GetRequirePasswordHTTP() + GetRequirePasswordRadius(), 0);
  Write("TOLVA.INI", "[TOLVA]\r\nRequirePasswordWSP=Yes\r\nRequirePasswordHTTP=1\r\nRequirePasswordRadius=no\r\n");
  UserAccountsLoadPass();
  EXPECT_EQ(GetRequirePasswordWSP(), 1);
  EXPECT_EQ(GetRequirePasswordHTTP(), 1);
  EXPECT_EQ(GetRequirePasswordRadius(), 0);

  std::filesystem::remove(Path("TOLVA.INI"));
  UserAccountsLoadPass();
  EXPECT_EQ(GetRequirePasswordWSP(), 1) << "a missing TOLVA.INI keeps the switches";

  Write("TOLVA.INI", "[TOLVA]\r\nRequirePasswordRadius=Yes\r\n");
  UserAccountsLoadPass();
  EXPECT_EQ(GetRequirePasswordWSP(), 0) << "a missing key is No";
  EXPECT_EQ(GetRequirePasswordHTTP(), 0);
  EXPECT_EQ(GetRequirePasswordRadius(), 1);
}

TEST_F(UserAccountsTest, ThreadPicksUpEditsWithinItsPass) {
  Write("USERS.TXT", "alice,one\r\n");
  const uint32_t threads_before = ActiveThreadCount.load();
  ASSERT_EQ(InitUserAccounts(), 1);
  auto wait_for = [](auto&& condition) {
    const uint32_t start = plat::TickMs();
    while (!condition()) {
      if (plat::TickMs() - start > 5000) return false;
      plat::SleepMs(10);
    }
    return true;
  };
  EXPECT_TRUE(wait_for([] { return CheckUserAccount("alice", "one") == 1; }));
  Write("USERS.TXT", "alice,two\r\n");  // same size, maybe the same second
  EXPECT_TRUE(wait_for([] { return CheckUserAccount("alice", "two") == 1; }));
  StopFlag.store(1);
  EXPECT_TRUE(wait_for([&] { return ActiveThreadCount.load() == threads_before; }));
}

}  // namespace
