// Section TOLVA of TOLVA.INI read into GatewaySettings: per key, the value in
// force before any file was read, the default when the key is missing or
// empty, the 0 substitutions and the 8-bit counts taken modulo 256, the WTP
// keys and MethodMOR that keep the current value when missing, ThreadDebug
// following Debug, megabyte sizes kept in 64 bits, the upstream proxy header
// and its omission in a WDP-only instance, the address pattern lists, and
// LoadIniSettings publishing what it read only when the file exists.
#include "gateway/core/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core_test_env.h"
#include "gateway/core/profile.h"
#include "platform/ini_file.h"

namespace {

// Size keys are written in megabytes and stored in bytes. For example, 8192 MB is 8589934592
// bytes, more than 32 bits hold, so the getters widen to 64 bits.
constexpr uint64_t kMB = 1048576;
// Under P64, EnableThreadPool defaults to 1 and MaxDownloadSize to 500 MB. Otherwise they default
// to 0 and 100 MB.
const bool kP64 = kProfile == Profile::P64;

// The body carries its own line endings. The defaults read against a fresh snapshot in a full, not
// WDP-only, instance.
GatewaySettings Read(const std::string& body, const GatewaySettings& current = GatewaySettings{},
                     bool wdp_only = false) {
  plat::IniFile ini;
  ini.LoadText("[TOLVA]\r\n" + body);
  return ReadGatewaySettings(ini, current, wdp_only);
}

using Getter = std::function<uint64_t(const GatewaySettings&)>;
// Widens a named field to uint64_t, so keys of any numeric width share one table.
#define FIELD(name) [](const GatewaySettings& s) -> uint64_t { return s.name; }

struct Reading {
  const char* text;
  uint64_t want;
};

// Each row holds a key's value in a default-constructed snapshot, its value when missing or empty,
// whether that case keeps the current value instead, and pairs of text and expected result.
struct KeyCase {
  const char* key;
  Getter get;
  uint64_t initial;   // default-constructed settings
  uint64_t missing;   // key missing or empty (ignored when keeps)
  bool keeps;         // missing or empty keeps the current value
  std::vector<Reading> readings;
};

// A few rows deserve a closer look. SARTimeout starts at 5 but falls back to 3 when read.
// WTPSarWindowSize turns 300 into 44, while 256 wraps to 0 and so takes the 0 substitute 3.
// DaysToKeepLogFile turns -1 into 0xFFFFFFFF. DebugMaxSize reads "abc" as 0 rather than the 512 MB
// default.
std::vector<KeyCase> KeyCases() {
  return {
      {"Debug", FIELD(Debug), 0, 0, false, {{"Yes", 1}, {"no", 0}, {"1", 1}, {"abc", 0}}},
      {"MemoryDebug", FIELD(MemoryDebug), 0, 0, false, {{"y", 1}, {"No", 0}}},
      {"ThreadDebug", FIELD(ThreadDebug), 0, 0, false, {{"TRUE", 1}, {"No", 0}}},
      {"DebugMaxSize", FIELD(DebugMaxSize), 0, 512 * kMB, false,
       {{"0", 0}, {"1", kMB}, {"4096", 4096 * kMB}, {"8192", 8192 * kMB}, {"abc", 0}}},
      {"AllowHttpsWithoutWtls", FIELD(AllowHttpsWithoutWtls), 0, 0, false, {{"Yes", 1}}},
      {"UseHttp11", FIELD(UseHttp11), 0, 0, false, {{"Yes", 1}}},
      {"IncludeMsisdnConnectOnly", FIELD(IncludeMsisdnConnectOnly), 0, 0, false, {{"Yes", 1}}},
      {"MsisdnCookieHeaders", FIELD(MsisdnCookieHeaders), 0, 0, false, {{"Yes", 1}}},
      {"SessionTimeout", FIELD(SessionTimeout), 5, 5, false, {{"0", 5}, {"17", 17}, {"abc", 5}, {"  +9", 9}}},
      {"SARTimeout", FIELD(SARTimeout), 5, 3, false, {{"0", 3}, {"7", 7}, {"abc", 3}}},
      {"DefaultCharset", FIELD(DefaultCharset), 0, 1252, false,
       {{"iso-8859-1", 1252}, {"ISO-8859-2", 1250}, {"no-such-charset-zz", 0}}},
      {"DaysToKeepLogFile", FIELD(DaysToKeepLogFile), 90, 90, false, {{"0", 90}, {"30", 30}, {"-1", 0xFFFFFFFFu}}},
      {"WTPSarSegmentSize", FIELD(WTPSarSegmentSize), 1400, 0, true, {{"0", 1400}, {"600", 600}}},
      {"WTPSarWindowSize", FIELD(WTPSarWindowSize), 3, 0, true, {{"0", 3}, {"7", 7}, {"300", 44}, {"256", 3}}},
      {"WTPSarAckTimeoutResend", FIELD(WTPSarAckTimeoutResend), 8, 0, true, {{"0", 8}, {"12", 12}}},
      {"WTPSarAckTimeout", FIELD(WTPSarAckTimeout), 90, 0, true, {{"0", 90}, {"120", 120}}},
      {"WTPAckTimeoutResend", FIELD(WTPAckTimeoutResend), 5, 0, true, {{"0", 5}, {"2", 2}}},
      {"WTPAckTimeout", FIELD(WTPAckTimeout), 90, 0, true, {{"0", 90}, {"45", 45}}},
      {"MethodMOR", FIELD(MethodMOR), 50, 0, true, {{"0", 50}, {"7", 7}, {"300", 44}, {"256", 50}, {"abc", 50}}},
      {"AcceptAllMimeTypes", FIELD(AcceptAllMimeTypes), 0, 1, false, {{"No", 0}, {"Yes", 1}}},
      {"ResponseSizeLimits", FIELD(ResponseSizeLimits), 0, 0, false, {{"Yes", 1}}},
      {"LogTruncateUrlQuery", FIELD(LogTruncateUrlQuery), 1, 1, false, {{"No", 0}, {"On", 1}}},
      {"DisableCookiesToDevice", FIELD(DisableCookiesToDevice), 0, 0, false, {{"Yes", 1}}},
      {"DisableConnectionLess", FIELD(DisableConnectionLess), 0, 0, false, {{"Yes", 1}}},
      {"UseWMLForRedirect", FIELD(UseWMLForRedirect), 0, 0, false, {{"Yes", 1}}},
      {"UseWMLForRedirectOld", FIELD(UseWMLForRedirectOld), 0, 0, false, {{"Yes", 1}}},
      {"AssumeBrowserUtf8Support", FIELD(AssumeBrowserUtf8Support), 1, 1, false, {{"No", 0}}},
      {"ConnectDelay", FIELD(ConnectDelay), 0, 0, false, {{"250", 250}, {"abc", 0}}},
      {"EnableReports", FIELD(EnableReports), 0, 0, false, {{"Yes", 1}}},
      {"EnableThreadPool", FIELD(EnableThreadPool), 0, kP64 ? 1u : 0u, false, {{"Yes", 1}, {"No", 0}}},
      {"SupportURLAuth", FIELD(SupportURLAuth), 0, 0, false, {{"Yes", 1}}},
      {"MaxDownloadSize", FIELD(MaxDownloadSize), 0, (kP64 ? 500 : 100) * kMB, false,
       {{"0", 0}, {"5", 5 * kMB}, {"4096", 4096 * kMB}}},
  };
}

// For each key, a missing key, an empty value and a value of blanks only must give the same
// result. After that, each reading is checked.
TEST(SettingsTest, EveryKeyInitialMissingEmptyAndRead) {
  // A current snapshot in which every key that can keep its value differs
  // from both its initial value and its 0 substitute.
  GatewaySettings remembered;
  remembered.WTPSarSegmentSize = 777;
  remembered.WTPSarWindowSize = 9;
  remembered.WTPSarAckTimeoutResend = 11;
  remembered.WTPSarAckTimeout = 33;
  remembered.WTPAckTimeoutResend = 13;
  remembered.WTPAckTimeout = 44;
  remembered.MethodMOR = 99;
  // The initial column is checked against a plain default snapshot, so the remembered values
  // cannot leak into it.
  const GatewaySettings initial;

  for (const KeyCase& c : KeyCases()) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.get(initial), c.initial) << "initial";
    // Keeping keys take their missing value from the remembered snapshot. For example, a missing
    // WTPSarSegmentSize gives 777, not 1400. Other keys give their fixed default whatever the
    // snapshot holds.
    const uint64_t absent = c.keeps ? c.get(remembered) : c.missing;
    EXPECT_EQ(c.get(Read("", remembered)), absent) << "missing";
    EXPECT_EQ(c.get(Read(std::string(c.key) + "=\r\n", remembered)), absent) << "empty";
    EXPECT_EQ(c.get(Read(std::string(c.key) + " =   \r\n", remembered)), absent) << "blanks only";
    for (const Reading& r : c.readings) {
      // Readings also use the remembered snapshot. So "0" for a keeping key gives its substitute,
      // such as 1400, and not the remembered 777.
      EXPECT_EQ(c.get(Read(std::string(c.key) + "=" + r.text + "\r\n", remembered)), r.want) << "value " << r.text;
    }
  }
}

// Keys under [OTHER] are ignored. SARTimeout therefore gets its missing default 3 rather than 9,
// and Debug stays 0.
TEST(SettingsTest, KeysOutsideSectionTolvaAreNotRead) {
  plat::IniFile ini;
  ini.LoadText("[OTHER]\nSARTimeout=9\nDebug=Yes\n[tolva]\nSessionTimeout=8\n");
  const GatewaySettings s = ReadGatewaySettings(ini, GatewaySettings{}, false);
  EXPECT_EQ(s.SARTimeout, 3u);
  EXPECT_EQ(s.Debug, 0u);
  EXPECT_EQ(s.SessionTimeout, 8u);  // section names in any case
}

// A missing or empty ThreadDebug takes Debug's value. A ThreadDebug that is set wins in either
// direction.
TEST(SettingsTest, ThreadDebugFollowsDebugUnlessSet) {
  struct Case {
    const char* body;
    uint32_t debug, thread_debug;
  };
  const Case cases[] = {
      {"Debug=Yes\n", 1, 1},
      {"Debug=Yes\nThreadDebug=\n", 1, 1},
      {"Debug=Yes\nThreadDebug=No\n", 1, 0},
      {"Debug=No\nThreadDebug=Yes\n", 0, 1},
      {"ThreadDebug=Yes\n", 0, 1},
      {"Debug=No\n", 0, 0},
  };
  GatewaySettings current;
  current.ThreadDebug = 1;  // never kept from the current snapshot
  for (const Case& c : cases) {
    // Every body is read against a snapshot with ThreadDebug=1. The cases expecting 0 show that
    // this value is not carried over.
    const GatewaySettings s = Read(c.body, current);
    EXPECT_EQ(s.Debug, c.debug) << c.body;
    EXPECT_EQ(s.ThreadDebug, c.thread_debug) << c.body;
  }
}

// Text keys ignore the current "old" values: a missing or empty key gives "". A 700-character
// value is cut to the key's maximum length.
TEST(SettingsTest, TextKeysAreCutToTheirSizesAndNotKept) {
  struct Case {
    const char* key;
    std::function<std::string(const GatewaySettings&)> get;
    size_t max;
  };
  const Case cases[] = {
      {"HTTPProxy", [](const GatewaySettings& s) { return s.HTTPProxy; }, 499},
      {"IPAddress", [](const GatewaySettings& s) { return s.IPAddress; }, 249},
      {"MSISDNHeader", [](const GatewaySettings& s) { return s.MSISDNHeader; }, 249},
      {"DefaultHomePage", [](const GatewaySettings& s) { return s.DefaultHomePage; }, 499},
  };
  GatewaySettings current;
  current.HTTPProxy = current.IPAddress = current.MSISDNHeader = current.DefaultHomePage = "old";
  const std::string long_value(700, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.get(GatewaySettings{}), "");
    EXPECT_EQ(c.get(Read("", current)), "");
    EXPECT_EQ(c.get(Read(std::string(c.key) + "=\n", current)), "");
    EXPECT_EQ(c.get(Read(std::string(c.key) + "=proxy.example:8080\n", current)), "proxy.example:8080");
    // Since 700 exceeds every maximum, the result is exactly max copies of 'x'.
    EXPECT_EQ(c.get(Read(std::string(c.key) + "=" + long_value + "\n", current)), std::string(c.max, 'x'));
  }
}

// The header is the prefix plus the base64 of user, colon and password. A missing or empty
// password still encodes "u:". A missing or empty user gives "" even with a password set. No case
// here keeps the current header.
TEST(SettingsTest, UpstreamProxyAuthorization) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string prefix = "Proxy-Authorization: Basic ";
  const Case cases[] = {
      {"", ""},
      {"HTTPProxyUser=u\n", prefix + "dTo="},  // "u:"
      {"HTTPProxyUser=u\nHTTPProxyPass=\n", prefix + "dTo="},
      {"HTTPProxyUser=u\nHTTPProxyPass=p\n", prefix + "dTpw"},  // "u:p"
      {"HTTPProxyUser=Aladdin\nHTTPProxyPass=open sesame\n", prefix + "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"HTTPProxyUser=\nHTTPProxyPass=secret\n", ""},
      {"HTTPProxyPass=secret\n", ""},
  };
  GatewaySettings current;
  current.UpstreamProxyAuthorization = prefix + "b2xkOm9sZA==";
  for (const Case& c : cases) {
    const GatewaySettings s = Read(c.body, current);
    EXPECT_EQ(s.UpstreamProxyAuthorization, c.want) << c.body;
    // The encoded text must not pick up a carriage return from the line ending.
    EXPECT_EQ(s.UpstreamProxyAuthorization.find('\r'), std::string::npos);
  }

  // User, colon and password together are cut to 499 characters: 499 "a"
  // encode to 668 base64 characters ending in "YQ==".
  const GatewaySettings cut = Read("HTTPProxyUser=" + std::string(600, 'a') + "\nHTTPProxyPass=p\n");
  // The 499 bytes make 166 full groups of three plus one byte, so they encode to 167 × 4 = 668
  // characters.
  ASSERT_EQ(cut.UpstreamProxyAuthorization.size(), prefix.size() + 668);
  // User, colon and password come to 602 characters. Cutting them to 499 leaves only the user's
  // letters, so the colon and "p" drop out of the encoding.
  EXPECT_EQ(cut.UpstreamProxyAuthorization.substr(prefix.size(), 4), "YWFh");
  EXPECT_EQ(cut.UpstreamProxyAuthorization.substr(cut.UpstreamProxyAuthorization.size() - 4), "YQ==");
}

// A WDP-only read leaves HTTPProxy and the upstream header at their current values but still reads
// other keys such as IPAddress. A full read replaces both.
TEST(SettingsTest, WdpOnlyDoesNotReadTheUpstreamProxy) {
  const std::string body = "HTTPProxy=new.example:3128\nHTTPProxyUser=u\nHTTPProxyPass=p\nIPAddress=10.0.0.1\n";
  GatewaySettings current;
  current.HTTPProxy = "entry.example:8080";
  current.UpstreamProxyAuthorization = "Proxy-Authorization: Basic b2xkOm9sZA==";

  const GatewaySettings wdp = Read(body, current, true);
  EXPECT_EQ(wdp.HTTPProxy, "entry.example:8080");
  EXPECT_EQ(wdp.UpstreamProxyAuthorization, "Proxy-Authorization: Basic b2xkOm9sZA==");
  EXPECT_EQ(wdp.IPAddress, "10.0.0.1");

  const GatewaySettings full = Read(body, current, false);
  EXPECT_EQ(full.HTTPProxy, "new.example:3128");
  EXPECT_EQ(full.UpstreamProxyAuthorization, "Proxy-Authorization: Basic dTpw");
}

// Each list is split at ',' or ';', and blanks right after a separator are dropped. Every entry
// ends in '\0', and one more '\0' ends the list. An empty value therefore gives just the two
// terminators.
TEST(SettingsTest, AddressPatternLists) {
  using namespace std::string_literals;
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"", "\0\0"s},
      {"10.0.0.*", "10.0.0.*\0\0"s},
      {"a, b;c", "a\0b\0c\0\0"s},
      {"a,   b;  c", "a\0b\0c\0\0"s},
      {"a,b,", "a\0b\0\0\0"s},  // a trailing separator leaves an empty entry
      {"a ,b", "a \0b\0\0"s},   // blanks before a separator stay
  };
  for (const Case& c : cases) {
    for (const char* key : {"IncludeMsisdnConnectOnlyGWIP", "IncludeMsisdnConnectOnlySourceIP"}) {
      const GatewaySettings s = Read(std::string(key) + "=" + c.value + "\n");
      const std::string& got = std::string(key) == "IncludeMsisdnConnectOnlyGWIP"
                                   ? s.IncludeMsisdnConnectOnlyGWIP
                                   : s.IncludeMsisdnConnectOnlySourceIP;
      EXPECT_EQ(got, c.want) << key << "=" << c.value;
    }
  }
  // A default-constructed snapshot already holds the empty list.
  EXPECT_EQ(GatewaySettings{}.IncludeMsisdnConnectOnlyGWIP, "\0\0"s);
  EXPECT_EQ(GatewaySettings{}.IncludeMsisdnConnectOnlySourceIP, "\0\0"s);

  // The key's text is read into 999 characters before the separators go.
  const GatewaySettings cut = Read("IncludeMsisdnConnectOnlyGWIP=" + std::string(1200, '1') + "\n");
  // The 1200 digits contain no separator, so they become a single 999-digit entry followed by the
  // two terminators.
  EXPECT_EQ(cut.IncludeMsisdnConnectOnlyGWIP, std::string(999, '1') + "\0\0"s);
}

// LoadIniSettings against a real program directory.
class SettingsLoadTest : public CoreEnvTest {};

// Without TOLVA.INI, the snapshot keeps its initial values: SARTimeout 5, AcceptAllMimeTypes 0 and
// DebugMaxSize 0. Once the file exists, keys absent from it take their missing defaults: 3, 1 and
// 512 MB.
TEST_F(SettingsLoadTest, MissingFileKeepsInitialValuesAndAFileWithoutKeysGivesDefaults) {
  LoadIniSettings();
  EXPECT_EQ(Settings()->SARTimeout, 5u);
  EXPECT_EQ(Settings()->AcceptAllMimeTypes, 0u);
  EXPECT_EQ(Settings()->DebugMaxSize, 0u);

  Write("TOLVA.INI", "[TOLVA]\r\nSessionTimeout=12\r\n");
  LoadIniSettings();
  EXPECT_EQ(Settings()->SARTimeout, 3u);
  EXPECT_EQ(Settings()->SessionTimeout, 12u);
  EXPECT_EQ(Settings()->AcceptAllMimeTypes, 1u);
  EXPECT_EQ(Settings()->DebugMaxSize, 512 * kMB);
}

// DebugOn, ThreadDebugOn and MemoryDebugOn follow the published snapshot. Here ThreadDebug follows
// Debug because the first file does not set it.
TEST_F(SettingsLoadTest, PublishesDebugFlagsAndKeepsValuesAcrossReads) {
  Write("TOLVA.INI", "[TOLVA]\nDebug=Yes\nMemoryDebug=Yes\nWTPSarSegmentSize=0\nMethodMOR=20\n");
  LoadIniSettings();
  EXPECT_TRUE(DebugOn());
  EXPECT_TRUE(ThreadDebugOn());
  EXPECT_TRUE(MemoryDebugOn());
  // A WTPSarSegmentSize of 0 takes its substitute, 1400.
  EXPECT_EQ(Settings()->WTPSarSegmentSize, 1400u);
  EXPECT_EQ(Settings()->MethodMOR, 20u);

  Write("TOLVA.INI", "[TOLVA]\nDebug=Yes\nThreadDebug=No\nWTPSarSegmentSize=500\n");
  LoadIniSettings();
  EXPECT_TRUE(DebugOn());
  EXPECT_FALSE(ThreadDebugOn());
  // MemoryDebug is absent from the second file, so it falls back to 0 instead of keeping the
  // earlier Yes.
  EXPECT_FALSE(MemoryDebugOn());
  EXPECT_EQ(Settings()->WTPSarSegmentSize, 500u);
  EXPECT_EQ(Settings()->MethodMOR, 20u);  // removed from the file: kept

  Write("TOLVA.INI", "[TOLVA]\n");
  LoadIniSettings();
  // With an empty section, WTPSarSegmentSize keeps the 500 from the previous read, while Debug
  // returns to 0.
  EXPECT_EQ(Settings()->WTPSarSegmentSize, 500u);
  EXPECT_FALSE(DebugOn());
}

// Once the mode is WDP-only, LoadIniSettings reads against the published entry snapshot. HTTPProxy
// stays the entry's value, and the header stays the entry's empty one despite HTTPProxyUser in the
// file.
TEST_F(SettingsLoadTest, WdpOnlyInstanceKeepsTheEntrysUpstreamProxy) {
  ProcessModeFlags mode;
  mode.WDPOnly = 1;
  SetProcessMode(mode);
  GatewaySettings entry;
  entry.HTTPProxy = "entry.example:8080";
  PublishSettings(entry);
  Write("TOLVA.INI", "[TOLVA]\nHTTPProxy=file.example:1\nHTTPProxyUser=u\n");
  LoadIniSettings();
  EXPECT_EQ(Settings()->HTTPProxy, "entry.example:8080");
  EXPECT_EQ(Settings()->UpstreamProxyAuthorization, "");
}

}  // namespace

// Each thread keeps its own copy of the snapshot: a thread that has read one
// sees the next published snapshot at its next read, and readers racing a
// publisher always get a whole snapshot (two fields published together are
// seen together).
TEST(SettingsSnapshotTest, ThreadsSeeEachPublishedSnapshotWhole) {
  GatewaySettings s;
  s.SessionTimeout = 1;
  s.SARTimeout = 1;
  // Publishing before the reader starts ensures its first read returns 1.
  PublishSettings(s);
  std::atomic<int> phase{0};
  std::atomic<uint32_t> seen_after{0};
  std::thread reader([&] {
    EXPECT_EQ(Settings()->SessionTimeout, 1u);  // the copy this thread keeps
    // phase 1 signals that the reader holds its copy. phase 2 signals that the second snapshot has
    // been published.
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    // phase becomes 2 only after PublishSettings has returned, so this read must give 2.
    seen_after = Settings()->SessionTimeout;
  });
  while (phase.load() != 1) std::this_thread::yield();
  s.SessionTimeout = 2;
  s.SARTimeout = 2;
  PublishSettings(s);
  phase = 2;
  reader.join();
  EXPECT_EQ(seen_after.load(), 2u);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Both fields are compared within one held snapshot. Every publish sets them equal, so
        // unequal fields would mean a torn snapshot.
        const auto snapshot = Settings();
        if (snapshot->SessionTimeout != snapshot->SARTimeout) ++torn;
      }
    });
  // The values 3 through 1999 are published while four readers loop, and the last one is checked
  // after they stop.
  for (uint32_t i = 3; i < 2000; ++i) {
    s.SessionTimeout = i;
    s.SARTimeout = i;
    PublishSettings(s);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(Settings()->SessionTimeout, 1999u);
  // A default-constructed snapshot is left published once the test ends.
  PublishSettings(GatewaySettings{});
}
