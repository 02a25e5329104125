// Identity host lists: the host matching rule with its edge cases and the
// host normalisation, numeric hosts against numeric and name entries, the
// four checks with their switches, debug lines and early returns, the
// identity hosts' addresses, the kept addresses of identity servers,
// rebuilding from changed settings text, and the CLI wait with
// a subscriber number arriving before and after its last look.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "gateway/identity/identity_hosts.h"
#include "identity_test_env.h"

namespace {

class IdentityHostsTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    FreeDomainLists();
  }

  void TearDown() override {
    FreeDomainLists();
    IdentityEnvTest::TearDown();
  }

  static plat::IniFile Ini(const std::string& keys) {
    plat::IniFile ini;
    ini.LoadText("[TOLVA]\r\n" + keys);
    return ini;
  }

  static void SetRadius(uint32_t include_msisdn, const std::string& hhe_url, uint32_t require_cli = 0) {
    RadiusSettings r;
    r.IncludeMSISDN = include_msisdn;
    r.HHECallbackURL = hhe_url;
    r.RadiusRequireCLI = require_cli;
    PublishRadiusSettings(r);
  }

  static std::vector<std::string> Entries(DomainList& list) {
    plat::CritSecLock lock(list.lock);
    return list.entries;
  }
};

TEST_F(IdentityHostsTest, HostMatching) {
  struct Case {
    const char* entry;
    const char* host;
    int blocked;
  };
  const Case cases[] = {
      {"*.example.com", "anything.org", 1},  // only the star is looked at
      {"*", "", 1},
      {"b.c", "b.c", 1},
      {"b.c", "B.C", 1},
      {"b.c", "a.b.c", 1},
      {"b.c", "ab.c", 0},
      {".b.c", "b.c", 0},    // entry longer than the host
      {".b.c", "a.b.c", 0},  // the character before ".b.c" is a letter
      {"c", "a.b.c", 1},
      {".c", "a.b.c", 0},
      {"a.b.c", "b.c", 0},
      {"b.c", "", 0},
      // A port or trailing dots do not take a host out of its rule.
      {"evil.com", "evil.com.", 1},
      {"evil.com", "evil.com:80", 1},
      {"evil.com", "EVIL.com..:8080", 1},
      {"evil.com", "www.evil.com:443", 1},
      {"evil.com.", "evil.com", 1},
      {"evil.com", "notevil.com", 0},
      {"evil.com", "evil.com.au", 0},
      {"evil.com", "evil.comx:80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " / " + c.host);
    FreeDomainLists();
    ASSERT_EQ(RebuildDomainList(Ini(std::string("BlockedHost1=") + c.entry + "\r\n"), BlockedHostList, kBlockedHostKey), 1);
    EXPECT_EQ(CheckBlockedHost(c.host), c.blocked);
  }
}

// Numeric forms of a host meet numeric entries by address: a blocked entry
// takes a host that either reading (the connect's, a resolver's) takes to
// its address, an identity entry only a host that every reading does. Name
// entries and numeric hosts meet by text only.
TEST_F(IdentityHostsTest, NumericHostsAndEntriesCompareAsAddresses) {
  SetRadius(1, "");
  struct Case {
    const char* entry;
    const char* host;
    int blocked;
    int identity;
  };
  const Case cases[] = {
      {"127.0.0.9", "127.0.0.9", 1, 1},
      {"127.0.0.9", "127.000.000.009", 1, 1},
      {"127.0.0.9", "127.0.0.09", 1, 1},
      {"127.0.0.9", "2130706441", 1, 1},
      {"127.0.0.9", "0x7f000009", 1, 1},
      {"127.0.0.9", "0x7F.0.0.9", 1, 1},
      {"127.0.0.9", "127.9", 1, 1},
      {"127.0.0.9", "0x7f.0x.0x.9", 1, 1},  // a URL reader's: a hex part without digits is 0
      {"10.0.0.5", "0xa.0x.0x.5", 1, 1},
      {"0.0.0.0", "0x.0x.0x.0x", 1, 1},
      {"0.0.0.0", "0x", 1, 1},
      {"10.0.0.5", "0xa.0x.0x.6", 0, 0},
      {"127.0.0.9", "0177.0.0.011", 1, 0},  // a resolver's 127.0.0.9, the connect's 177.0.0.11
      {"127.0.0.9", "127.000.000.009:80", 1, 1},
      {"127.0.0.9", "127.0.0.9.", 1, 1},
      {"127.0.0.9", "127.0.0.10", 0, 0},
      {"127.0.0.9", "127.0.0.90", 0, 0},
      {"127.000.000.009", "127.0.0.9", 1, 1},
      {"2130706441", "127.0.0.9", 1, 1},
      {"127.9", "0x7f000009", 1, 1},
      {"content.example", "127.0.0.9", 0, 0},
      {"127.0.0.9", "content.example", 0, 0},
      {"127.0.0.9", "127.0.0.9.content.example", 0, 0},
      {"0.9", "127.0.0.9", 1, 1},  // the ending rule on text, as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " / " + c.host);
    FreeDomainLists();
    const plat::IniFile ini =
        Ini(std::string("BlockedHost1=") + c.entry + "\r\nIncludeMSISDNForDomain1=" + c.entry + "\r\n");
    RebuildDomainList(ini, BlockedHostList, kBlockedHostKey);
    RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
    EXPECT_EQ(CheckBlockedHost(c.host), c.blocked);
    EXPECT_EQ(CheckIncludeMSISDNForDomain(c.host), c.identity);
  }
}

// The identity hosts' addresses: numbers as either reading takes them, names
// as looked up, star entries none; only the lists in force, looked up anew as
// soon as their entries change.
TEST_F(IdentityHostsTest, IdentityHostAddressesFollowTheListsInForce) {
  const auto has = [](const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return IdentityHostAddresses()->Has(a);
  };
  const plat::IniFile ini = Ini(
      "IncludeMSISDNForDomain1=127.0.0.011\r\nIncludeMSISDNForDomain2=*\r\n"
      "IncludeHHEForDomain1=2130706442\r\nCustomHHEForDomain1=127.0.0.12:80\r\n"
      "BlockedHost1=127.0.0.13\r\n");
  for (auto [list, key] : {std::pair{&MSISDNDomainList, kIncludeMSISDNForDomainKey},
                           std::pair{&HHEDomainList, kIncludeHHEForDomainKey},
                           std::pair{&CustomHHEDomainList, kCustomHHEForDomainKey},
                           std::pair{&BlockedHostList, kBlockedHostKey}})
    RebuildDomainList(ini, *list, key);

  SetRadius(0, "");
  EXPECT_TRUE(IdentityHostAddresses()->addresses.empty());
  SetRadius(1, "");
  EXPECT_TRUE(has("127.0.0.11"));
  EXPECT_TRUE(has("127.0.0.9"));
  EXPECT_FALSE(has("127.0.0.10"));
  EXPECT_EQ(IdentityHostAddresses()->addresses.size(), 2u);
  SetRadius(1, "http://127.0.0.1:1/hhe");
  EXPECT_TRUE(has("127.0.0.10"));
  EXPECT_TRUE(has("127.0.0.12"));
  EXPECT_FALSE(has("127.0.0.13"));  // blocked, not an identity host
  SetMode(/*wdp_only=*/1);
  EXPECT_FALSE(has("127.0.0.11"));
  SetMode(0);

  std::ifstream hosts("/etc/hosts");
  bool localhost = false;
  for (std::string line; std::getline(hosts, line);)
    localhost = localhost || std::regex_search(line, std::regex(R"(^\s*127\.0\.0\.1\s.*\blocalhost\b)"));
  if (localhost) {
    RebuildDomainList(Ini("IncludeMSISDNForDomain1=localhost\r\n"),
                      MSISDNDomainList, kIncludeMSISDNForDomainKey);
    EXPECT_TRUE(has("127.0.0.1"));
    EXPECT_FALSE(has("127.0.0.11"));
  }
  FreeDomainLists();
  EXPECT_TRUE(IdentityHostAddresses()->addresses.empty());
}

TEST_F(IdentityHostsTest, FirstMatchingEntryIsTheCustomEntry) {
  SetRadius(0, "http://127.0.0.1:1/hhe");
  RebuildDomainList(Ini("CustomHHEForDomain1=x.org\r\nCustomHHEForDomain2=shop.com\r\nCustomHHEForDomain3=*\r\n"),
                    CustomHHEDomainList, kCustomHHEForDomainKey);
  std::string entry = "left over";
  EXPECT_EQ(CheckCustomHHEForDomain("m.shop.com", entry), 1);
  EXPECT_EQ(entry, "shop.com");
  EXPECT_EQ(CheckCustomHHEForDomain("other.net", entry), 1);
  EXPECT_EQ(entry, "*");
  EXPECT_EQ(CountDebug("Host m.shop.com (shop.com) receives Custom HHE Information"), 1u);
}

TEST_F(IdentityHostsTest, ChecksWithTheirSwitchesAndDebugLines) {
  const plat::IniFile ini = Ini(
      "IncludeMSISDNForDomain1=id.com\r\nIncludeHHEForDomain1=hhe.com\r\nCustomHHEForDomain1=custom.com\r\n"
      "BlockedHost1=bad.com\r\n");
  RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
  RebuildDomainList(ini, HHEDomainList, kIncludeHHEForDomainKey);
  RebuildDomainList(ini, CustomHHEDomainList, kCustomHHEForDomainKey);
  RebuildDomainList(ini, BlockedHostList, kBlockedHostKey);
  std::string entry;

  // Switches off: every check but the blocked list answers 0 without a line.
  SetRadius(0, "");
  ClearDebugLog();
  EXPECT_EQ(CheckIncludeMSISDNForDomain("id.com"), 0);
  EXPECT_EQ(CheckIncludeHHEForDomain("hhe.com"), 0);
  EXPECT_EQ(CheckCustomHHEForDomain("custom.com", entry), 0);
  EXPECT_EQ(CheckBlockedHost("bad.com"), 1);
  EXPECT_EQ(DebugTexts(), (std::vector<std::string>{"Host bad.com is blocked"}));

  // Switches on: the old lists were kept and answer again.
  SetRadius(1, "http://127.0.0.1:1/hhe");
  ClearDebugLog();
  EXPECT_EQ(CheckIncludeMSISDNForDomain("www.id.com"), 1);
  EXPECT_EQ(CheckIncludeMSISDNForDomain("other.com"), 0);
  EXPECT_EQ(CheckIncludeHHEForDomain("hhe.com"), 1);
  EXPECT_EQ(CheckIncludeHHEForDomain("other.com"), 0);
  EXPECT_EQ(CheckCustomHHEForDomain("custom.com", entry), 1);
  EXPECT_EQ(entry, "custom.com");
  EXPECT_EQ(CheckCustomHHEForDomain("other.com", entry), 0);
  EXPECT_EQ(entry, "");
  EXPECT_EQ(CheckBlockedHost("other.com"), 0);
  EXPECT_EQ(DebugTexts(), (std::vector<std::string>{
                              "Host www.id.com receives Radius MSISDN Information",
                              "Host other.com does not receive Radius MSISDN Information",
                              "Host hhe.com receives Aliased HHE Information",
                              "Host other.com does not receive Aliased HHE Information",
                              "Host custom.com (custom.com) receives Custom HHE Information",
                              "Host other.com does not receive Custom HHE Information",
                          }));

  // A WDP-only instance never sends identity and blocks nothing.
  SetMode(/*wdp_only=*/1);
  ClearDebugLog();
  EXPECT_EQ(CheckIncludeMSISDNForDomain("id.com"), 0);
  EXPECT_EQ(CheckBlockedHost("bad.com"), 0);
  SetMode(0);

  // No lists: 0 without a line.
  FreeDomainLists();
  EXPECT_EQ(CheckIncludeMSISDNForDomain("id.com"), 0);
  EXPECT_EQ(CheckIncludeHHEForDomain("hhe.com"), 0);
  EXPECT_EQ(CheckCustomHHEForDomain("custom.com", entry), 0);
  EXPECT_EQ(CheckBlockedHost("bad.com"), 0);
  EXPECT_TRUE(DebugTexts().empty());
}

TEST_F(IdentityHostsTest, ListsFollowTheSettingsText) {
  struct Step {
    const char* name;
    const char* keys;
    int rebuilt;
    std::vector<std::string> entries;
  };
  const std::string long_value(120, 'x');
  const Step steps[] = {
      {"nothing set", "", 0, {}},
      {"two keys", "BlockedHost1=a.com\r\nBlockedHost2=b.com\r\n", 1, {"a.com", "b.com"}},
      {"the same keys", "BlockedHost1=a.com\r\nBlockedHost2=b.com\r\n", 0, {"a.com", "b.com"}},
      {"only the case changed", "BlockedHost1=A.COM\r\nBlockedHost2=b.com\r\n", 0, {"a.com", "b.com"}},
      {"a third key added", "BlockedHost1=a.com\r\nBlockedHost2=b.com\r\nBlockedHost3=c.com\r\n", 1,
       {"a.com", "b.com", "c.com"}},
      {"a value changed", "BlockedHost1=a.com\r\nBlockedHost2=z.com\r\nBlockedHost3=c.com\r\n", 1,
       {"a.com", "z.com", "c.com"}},
      {"the last key removed", "BlockedHost1=a.com\r\nBlockedHost2=z.com\r\n", 1, {"a.com", "z.com"}},
      {"reading stops at the first empty key", "BlockedHost1=a.com\r\nBlockedHost3=c.com\r\n", 1, {"a.com"}},
      {"the first key removed", "BlockedHost2=z.com\r\nBlockedHost3=c.com\r\n", 1, {}},
      {"still no first key", "BlockedHost2=z.com\r\n", 0, {}},
      {"the first of two equal keys counts", "BlockedHost1=x\r\nBlockedHost1=ignored\r\n", 1, {"x"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(RebuildDomainList(Ini(s.keys), BlockedHostList, kBlockedHostKey), s.rebuilt);
    EXPECT_EQ(Entries(BlockedHostList), s.entries);
  }
  RebuildDomainList(Ini("BlockedHost1=" + long_value + "\r\n"), BlockedHostList, kBlockedHostKey);
  EXPECT_EQ(Entries(BlockedHostList), (std::vector<std::string>{std::string(99, 'x')}));
  EXPECT_EQ(RebuildDomainList(Ini("BlockedHost1=" + long_value + "\r\n"), BlockedHostList, kBlockedHostKey), 0)
      << "a cut value compares equal to its entry";
}

TEST_F(IdentityHostsTest, AtMostTenThousandKeysAreRead) {
  std::string keys;
  for (int i = 1; i <= 10001; ++i) keys += "BlockedHost" + std::to_string(i) + "=h" + std::to_string(i) + ".com\r\n";
  EXPECT_EQ(RebuildDomainList(Ini(keys), BlockedHostList, kBlockedHostKey), 1);
  const auto entries = Entries(BlockedHostList);
  ASSERT_EQ(entries.size(), 10000u);
  EXPECT_EQ(entries.back(), "h10000.com");
  EXPECT_EQ(CheckBlockedHost("h10001.com"), 0);
}

in_addr Loopback(uint32_t n) {
  in_addr a{};
  a.s_addr = htonl(0x7f000000u + n);
  return a;
}

// The identity servers' kept addresses: a host joins with every reading of
// its number; forgetting empties them.
TEST(IdentityServerAddresses, HostsJoinByEveryReading) {
  ForgetIdentityServerAddresses();
  EXPECT_FALSE(IdentityServerAddressesKept());
  KeepIdentityServerHost("");
  KeepIdentityServerHost("127.000.000.011");  // 127.0.0.11, or 127.0.0.9 read as octal
  EXPECT_TRUE(IdentityServerAddressKept(Loopback(11)));
  EXPECT_TRUE(IdentityServerAddressKept(Loopback(9)));
  EXPECT_FALSE(IdentityServerAddressKept(Loopback(10)));
  ForgetIdentityServerAddresses();
  EXPECT_FALSE(IdentityServerAddressesKept());
  EXPECT_FALSE(IdentityServerAddressKept(Loopback(11)));
}

class WaitForRadiusCLITest : public IdentityHostsTest {
 protected:
  static constexpr const char* kPause = "Debug:  Pause for CLI from Radius Server";

  void TearDown() override {
    session_.reset();  // before the table is emptied
    IdentityHostsTest::TearDown();
  }

  // Runs the wait for a session of 10.0.0.1 that has no number yet.
  std::future<int> StartWait() {
    session_ = WSPAllocSessionHandle(Addr("10.0.0.1"), 0);
    WSPSession* s = session_.get();
    return std::async(std::launch::async, [s] { return WaitForRadiusCLI(s); });
  }

  static void NumberArrives() {
    RadiusAddSession("10.0.0.1", "4917000001", "alice", nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  WSPSessionHandle session_;
};

TEST_F(WaitForRadiusCLITest, NoWaitWhenNotRequiredOrAlreadyKnown) {
  WSPSessionHandle s = WSPAllocSessionHandle(Addr("10.0.0.1"), 0);
  SetRadius(0, "", /*require_cli=*/0);
  EXPECT_EQ(WaitForRadiusCLI(s.get()), 0);
  SetRadius(0, "", /*require_cli=*/1);
  SetMode(/*wdp_only=*/1);
  EXPECT_EQ(WaitForRadiusCLI(s.get()), 0);
  SetMode(0);
  NumberArrives();
  EXPECT_EQ(WaitForRadiusCLI(s.get()), 0);
  EXPECT_EQ(CountDebug(kPause), 0u);
}

TEST_F(WaitForRadiusCLITest, NumberArrivingDuringTheWait) {
  SetRadius(0, "", /*require_cli=*/1);
  std::future<int> result = StartWait();
  ASSERT_TRUE(WaitForDebug(kPause, 1));  // asked twice, now sleeping before the third look
  NumberArrives();
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(CountDebug(kPause), 1u);
}

TEST_F(WaitForRadiusCLITest, NumberArrivingAfterTheLastLook) {
  SetRadius(0, "", /*require_cli=*/1);
  std::future<int> result = StartWait();
  // After the second pause line (or the end of the wait) nothing looks again.
  const uint32_t start = plat::TickMs();
  while (CountDebug(kPause) < 2 && result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    ASSERT_LT(plat::TickMs() - start, 10000u);
  NumberArrives();
  EXPECT_EQ(result.get(), 1);
  EXPECT_LE(CountDebug(kPause), 2u);
}

}  // namespace
