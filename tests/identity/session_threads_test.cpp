// Session threads: which sessions an inactivity pass removes (idle limit to
// the millisecond, stale ones only once released, refused ones after 5
// seconds without a "DISCONNECT" line), the lines a removal writes, the
// session settings and the allowed-address text, the settings pass with its
// rebuilds, and the daily purge of cookie files; then both threads started
// and stopped for real.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/core/stats.h"
#include "gateway/identity/cookie_store.h"
#include "gateway/identity/session_threads.h"
#include "identity_test_env.h"

namespace {

// Each pass reads this value as its current tick, so a session's idle time is kNow minus its
// LastUse, and Idle() can set that time to the millisecond.
constexpr uint32_t kNow = 0x80000000u;  // the injected tick of the passes

// The fixture fixes the wall clock and sets the idle limit to one minute, so 60000 ms is the
// boundary the idle tests probe.
class SessionThreadsTest : public IdentityEnvTest {
 protected:
  // Removal lines are written to this access log, whose name carries the same day as the clock set
  // in SetUp.
  static constexpr const char* kAccess = "TOLVA-20310307.LOG";

  void SetUp() override {
    IdentityEnvTest::SetUp();
    // The bracketed time in every expected DISCONNECT line is this wall-clock reading, not kNow.
    SetClock(At(2031, 3, 7, 9, 5, 3, 0));
    // Copy the published settings so that only the timeout changes, then publish the copy.
    GatewaySettings g = *Settings();
    g.SessionTimeout = 1;
    PublishSettings(g);
  }

  // Returns how many sessions the pass removed; the lambda supplies the tick, so the pass never
  // depends on the real time.
  static uint32_t Pass() {
    return WSPInactivityPass([] { return kNow; });
  }

  // A released session of (address, port) last used idle_ms before kNow.
  static WSPSession* Idle(const char* address, uint16_t port, uint32_t idle_ms) {
    // The temporary handle dies at the end of this statement, which releases the session while the
    // table keeps it; the raw pointer is what the tests use afterwards.
    WSPSession* s = WSPAllocSessionHandle(Addr(address), htons(port)).get();
    // LastUse is written while holding the lock of the session's own hash bucket.
    WSPSessionBucketLock lock(WSPAddressHash(s->ClientAddress));
    s->LastUse = kNow - idle_ms;
    return s;
  }

  // Lookup is by the bucket of address and port, then a scan for an exact match on both, because
  // other sessions can share that bucket.
  static bool InTable(const char* address, uint16_t port) {
    WSPSessionBucketLock lock(WSPAddressHash(Addr(address), htons(port)));
    return lock.FindFirst([&](const WSPSession& s) {
      return s.ClientAddress.sin_addr.s_addr == Addr(address) && s.ClientAddress.sin_port == htons(port);
    }) != nullptr;
  }

  // A removed session that was counted lowers this counter by one.
  static uint32_t Active() { return StatsWord(ActiveUsers).load(); }

  // Each of five probe addresses becomes "+" when the allowed table admits it and "-" when not, so
  // one vector comparison checks the whole table.
  static std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const char* a : {"10.0.0.1", "10.1.2.3", "10.9.9.9", "192.168.1.1", "192.169.0.1"})
      out.push_back(std::string(a) + (CheckAllowedIPAddress(Addr(a)) ? "+" : "-"));
    return out;
  }
};

TEST_F(SessionThreadsTest, IdleSessionsGoJustPastTheTimeout) {
  Idle("10.0.0.1", 9201, 60000);
  Idle("10.0.0.2", 9201, 60001);
  // Port 0 and zero idle time: a fresh session that must survive the pass.
  Idle("10.0.0.3", 0, 0);
  // Read after the three allocations, so the count includes all of them.
  const uint32_t active = Active();
  EXPECT_EQ(Pass(), 1u);
  EXPECT_TRUE(InTable("10.0.0.1", 9201)) << "exactly SessionTimeout minutes idle stays";
  EXPECT_FALSE(InTable("10.0.0.2", 9201));
  EXPECT_TRUE(InTable("10.0.0.3", 0));
  EXPECT_EQ(Active(), active - 1);
  // The count in the line is the value after the decrement, here active - 1.
  EXPECT_EQ(CountDebug("Removing connection for 10.0.0.2:9201 -- " + std::to_string(active - 1) + " active users"),
            1u);
}

TEST_F(SessionThreadsTest, RemovalWritesTheDisconnectLine) {
  RadiusAddSession("10.0.0.1", "4917000001", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  WSPSession* with_agent = Idle("10.0.0.1", 9201, 70000);
  // The line shows only "Nokia6230/2.0", so the header name and the spaces after it are not kept
  // in the stored agent.
  WSPSetUserAgent(with_agent, "User-Agent:   Nokia6230/2.0");
  WSPAddCookie(with_agent, "a", "1", "/", "h", 0, 0);  // the list goes with the session
  Idle("10.0.0.2", 0, 70000);
  // Empty the log first, so only the lines of this pass are compared.
  Write(kAccess, "");
  EXPECT_EQ(Pass(), 2u);
  std::vector<std::string> lines = Lines(kAccess);
  // Sorted so that the comparison does not depend on the order in which the pass visits the two
  // sessions.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "10.0.0.1 4917000001 [07/Mar/2031:09:05:03 +0000] \"DISCONNECT \" 200 0 \"\" \"Nokia6230/2.0\"",
                       "10.0.0.2 - [07/Mar/2031:09:05:03 +0000] \"DISCONNECT \" 200 0 \"\" \"\""}));
}

TEST_F(SessionThreadsTest, HeldSessionsStayEvenWhenStale) {
  // Keeping the handle alive holds the session, so the pass has to skip it even though it is
  // marked stale.
  WSPSessionHandle held = WSPAllocSessionHandle(Addr("10.0.0.1"), 0);
  WSPMarkSessionsStale(Addr("10.0.0.1"), 0);
  EXPECT_EQ(Pass(), 0u);
  EXPECT_TRUE(InTable("10.0.0.1", 0));
  held.reset();
  EXPECT_EQ(Pass(), 1u) << "stale and released: gone at the next pass, however fresh";
  EXPECT_FALSE(InTable("10.0.0.1", 0));

  // Many removable sessions of one bucket all go in one pass.
  // (Ports whose two bytes add up to 100 share a bucket.)
  auto port = [](int k) { return static_cast<uint16_t>(256 * k + (100 - k)); };
  // port(k) has high byte k and low byte 100 - k; k = 1 gives 256 + 99 = 355. Forty such sessions
  // are idle just past the limit, and port(41) stays fresh.
  for (int k = 1; k <= 40; ++k) Idle("10.0.0.5", port(k), 60001);
  Idle("10.0.0.5", port(41), 0);
  // Proves that all 41 sessions share one bucket, so the pass has to remove many from a single
  // bucket and keep the one that stays.
  EXPECT_EQ(WSPAddressHash(Addr("10.0.0.5"), htons(port(1))), WSPAddressHash(Addr("10.0.0.5"), htons(port(41))));
  EXPECT_EQ(Pass(), 40u);
  EXPECT_TRUE(InTable("10.0.0.5", port(41)));
}

TEST_F(SessionThreadsTest, RefusedSessionsGoAfterFiveSecondsWithoutALine) {
  WSPSetAllowedIPAddressTable({{Addr("192.168.0.0"), Addr("255.255.0.0")}});
  const uint32_t active = Active();
  // Idle exactly the refused limit: it stays, as with the regular timeout; one more millisecond at
  // 119 makes it go.
  WSPSession* refused = Idle("10.0.0.1", 0, kRejectedSessionIdleMs);
  ASSERT_EQ(refused->Rejected, 1u);
  Idle("10.0.0.2", 0, kRejectedSessionIdleMs + 1);
  // Refused sessions never raised the active count, so allocating them leaves it unchanged.
  EXPECT_EQ(Active(), active);
  Write(kAccess, "");
  EXPECT_EQ(Pass(), 1u);
  EXPECT_TRUE(InTable("10.0.0.1", 0));
  EXPECT_FALSE(InTable("10.0.0.2", 0));
  EXPECT_EQ(Active(), active) << "a refused session was never counted";
  // Removing a refused session writes nothing to the access log.
  EXPECT_EQ(Read(kAccess), "");
}

TEST_F(SessionThreadsTest, SessionSettingsKeys) {
  struct Case {
    const char* ini;
    uint32_t enable, as_session, days, restrict;
    const char* allowed;
  };
  // Defaults when read are cookies on and 90 days. A day count of zero, non-numeric or negative
  // falls back to 90; one too large for 32 bits becomes 0xFFFFFFFF. Yes and No match in any case.
  const Case cases[] = {
      {"[TOLVA]\r\n", 1, 0, 90, 0, ""},
      {"[TOLVA]\r\nEnableCookies=No\r\nPersistentCookiesAsSession=yes\r\nDaysToKeepUnusedCookies=30\r\n", 0, 1, 30,
       0, ""},
      {"[TOLVA]\r\nDaysToKeepUnusedCookies=0\r\n", 1, 0, 90, 0, ""},
      {"[TOLVA]\r\nDaysToKeepUnusedCookies=ninety\r\n", 1, 0, 90, 0, ""},
      {"[TOLVA]\r\nDaysToKeepUnusedCookies=-3\r\n", 1, 0, 90, 0, ""},
      {"[TOLVA]\r\nDaysToKeepUnusedCookies=99999999999\r\n", 1, 0, 0xFFFFFFFFu, 0, ""},
      {"[TOLVA]\r\nAllowedIPAddress=10.0.0.0 255.0.0.0\r\n", 1, 0, 90, 0, ""},  // read only with the switch
      {"[TOLVA]\r\nRestrictByIPAddress=Yes\r\nAllowedIPAddress=10.0.0.0 255.0.0.0\r\n", 1, 0, 90, 1,
       "10.0.0.0 255.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    plat::IniFile ini;
    ini.LoadText(c.ini);
    // Settings are taken only from the loaded text, so each case is independent of any file on
    // disk.
    const SessionSettings s = ReadSessionSettings(ini);
    EXPECT_EQ(s.EnableCookies, c.enable);
    EXPECT_EQ(s.PersistentCookiesAsSession, c.as_session);
    EXPECT_EQ(s.DaysToKeepUnusedCookies, c.days);
    EXPECT_EQ(s.RestrictByIPAddress, c.restrict);
    EXPECT_EQ(s.AllowedIPAddress, c.allowed);
  }
  // A default-constructed value has cookies off, unlike the value 1 that reading a file without
  // the key gives.
  const SessionSettings initial;
  EXPECT_EQ(initial.EnableCookies, 0u) << "the store is off until the first reading";
}

TEST_F(SessionThreadsTest, AllowedAddressText) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;  // debug lines written
    size_t entries;
  };
  // Each row gives the text, the debug lines it must write in order, and the number of entries
  // kept. Empty pieces between separators are skipped. A dotted address that does not parse writes
  // an error line and adds nothing, while rows with words in place of numbers write no line.
  const Case cases[] = {
      {"10.0.0.0 255.0.0.0; 192.168.0.0 255.255.0.0",
       {"Allowed IP Address Table Entry -- Address=10.0.0.0; Mask=255.0.0.0",
        "Allowed IP Address Table Entry -- Address=192.168.0.0; Mask=255.255.0.0"},
       2},
      {"10.0.0.0 255.0.0.0,,;192.168.0.0 255.255.0.0",
       {"Allowed IP Address Table Entry -- Address=10.0.0.0; Mask=255.0.0.0",
        "Allowed IP Address Table Entry -- Address=192.168.0.0; Mask=255.255.0.0"},
       2},
      {"  10.0.0.0\t255.0.0.0  ", {"Allowed IP Address Table Entry -- Address=10.0.0.0; Mask=255.0.0.0"}, 1},
      {"host 255.0.0.0, 10.1.2.3 255.255.255.255",
       {"Allowed IP Address Table Entry -- Address=10.1.2.3; Mask=255.255.255.255"},
       1},
      {"10.0.0.300 255.255.255.0",
       {"Error parsing allowed IP Address Table Entry -- Address=10.0.0.300; Mask=255.255.255.0"},
       0},
      {"10.1 255.0.0.0", {"Error parsing allowed IP Address Table Entry -- Address=10.1; Mask=255.0.0.0"}, 0},
      {"10.1.2.3 0x", {"Allowed IP Address Table Entry -- Address=10.1.2.3; Mask=0x"}, 1},
      {"10.1.2.3 mask; 10.1.2.3", {}, 0},
      {"", {}, 0},
      {";;; ,", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared per case, so DebugTexts holds only that case's lines.
    ClearDebugLog();
    EXPECT_EQ(ParseAllowedIPAddressTable(c.text).size(), c.entries);
    EXPECT_EQ(DebugTexts(), c.lines);
  }
  // A mask that is not an address counts as 255.255.255.255; entries come newest first.
  const auto entries = ParseAllowedIPAddressTable("10.1.2.3 0; 10.2.0.0 255.255.0.0");
  ASSERT_EQ(entries.size(), 2u);
  // The second pair of the text comes out first.
  EXPECT_EQ(entries[0].address, Addr("10.2.0.0"));
  EXPECT_EQ(entries[1].mask, 0xFFFFFFFFu);
  // A 200-digit address token is logged cut to kAllowedIPTokenMax characters, with the mask after
  // it, and still counts as an error.
  const std::string long_token = std::string(200, '1') + " 255.0.0.0";
  ClearDebugLog();
  ParseAllowedIPAddressTable(long_token);
  EXPECT_EQ(DebugTexts(), std::vector<std::string>{"Error parsing allowed IP Address Table Entry -- Address=" +
                                                   std::string(kAllowedIPTokenMax, '1') + "; Mask=255.0.0.0"});
}

TEST_F(SessionThreadsTest, SettingsPassRebuildsTheAllowedListOnlyWhenItsTextChanges) {
  // The state carries the INI time stamp between passes; a pass rereads the file only when the
  // stamp differs.
  SessionSettingsState state;
  SessionSettingsPass(state);
  // No INI file means no settings are read, so the defaults of a default-constructed value stay.
  EXPECT_EQ(GetSessionSettings()->EnableCookies, 0u) << "no TOLVA.INI: the initial values stay";

  Write("TOLVA.INI", "[TOLVA]\r\nRestrictByIPAddress=Yes\r\nAllowedIPAddress=10.1.0.0 255.255.0.0;192.168.0.0 "
                     "255.255.0.0;host 1.1.1.1\r\n");
  SessionSettingsPass(state);
  EXPECT_EQ(GetSessionSettings()->EnableCookies, 1u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"10.0.0.1-", "10.1.2.3+", "10.9.9.9-", "192.168.1.1+",
                                                 "192.169.0.1-"}));
  // One "Loading" line is written per rebuild of the allowed list.
  EXPECT_EQ(CountDebug("Loading Allowed IP Address Table"), 1u);

  // Only the case of the text changes: no rebuild.
  Write("TOLVA.INI", "[TOLVA]\r\nRestrictByIPAddress=Yes\r\nAllowedIPAddress=10.1.0.0 255.255.0.0;192.168.0.0 "
                     "255.255.0.0;HOST 1.1.1.1\r\n");
  // Clearing the stamp forces a reread. The text differs only in case, so the list is not rebuilt:
  // the comparison ignores case.
  state.ini_stamp = {};
  SessionSettingsPass(state);
  EXPECT_EQ(CountDebug("Loading Allowed IP Address Table"), 1u);

  // Switched off: the list empties and every client is allowed again.
  Write("TOLVA.INI", "[TOLVA]\r\nRestrictByIPAddress=No\r\nAllowedIPAddress=10.1.0.0 255.255.0.0\r\n");
  state.ini_stamp = {};
  SessionSettingsPass(state);
  // Turning the switch off counts as a change of the list's text, so a rebuild happens, to an
  // empty table.
  EXPECT_EQ(CountDebug("Loading Allowed IP Address Table"), 2u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"10.0.0.1+", "10.1.2.3+", "10.9.9.9+", "192.168.1.1+",
                                                 "192.169.0.1+"}));

  // An unchanged file is not read again.
  SessionSettings off = *GetSessionSettings();
  off.EnableCookies = 0;
  PublishSessionSettings(off);
  SessionSettingsPass(state);
  EXPECT_EQ(GetSessionSettings()->EnableCookies, 0u);
}

TEST_F(SessionThreadsTest, DailyPurgeOfCookieFiles) {
  // The purge ages files against this clock, not against the file-system time.
  const time_t noon = 1930651200;  // 2031-03-07 12:00 UTC
  SetClock(plat::LocalAt(noon));
  // make writes one cookie line and sets both access and modification time to days_old whole days
  // before noon.
  auto make = [&](const std::string& name, int days_old) {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    Write(name, "h;/;a;1;7FFFFFFF\r\n");
    const struct timeval t[2] = {{noon - days_old * 86400L, 0}, {noon - days_old * 86400L, 0}};
    ASSERT_EQ(utimes(Path(name).c_str(), t), 0);
  };
  make("COOKIES/491700/4917000001-cookies.DAT", 91);
  make("COOKIES/491700/4917000002-cookies.DAT", 90);
  make("COOKIES/491800/4918000001-cookies.DAT", 91);
  // A day count of 0 reads as 90, so the 91-day files go and the 90-day file stays.
  Write("TOLVA.INI", "[TOLVA]\r\nDaysToKeepUnusedCookies=0\r\n");
  SessionSettingsState state;
  SessionSettingsPass(state);
  EXPECT_FALSE(Exists("COOKIES/491700/4917000001-cookies.DAT"));
  EXPECT_TRUE(Exists("COOKIES/491700/4917000002-cookies.DAT"));
  // The 491800 folder held only the purged file, so the folder is removed with it.
  EXPECT_FALSE(Exists("COOKIES/491800")) << "an emptied folder goes";

  // Once a day: a later pass of the same day purges nothing.
  make("COOKIES/491800/4918000001-cookies.DAT", 91);
  SessionSettingsPass(state);
  EXPECT_TRUE(Exists("COOKIES/491800/4918000001-cookies.DAT"));
  // The next day it goes, and the file of 90 days with it.
  SetClock(plat::LocalAt(noon + 86400));
  SessionSettingsPass(state);
  EXPECT_FALSE(Exists("COOKIES"));

  // A cookie written after the purge makes its folders again.
  RadiusAddSession("10.0.0.1", "4917000001", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  SessionSettings s = *GetSessionSettings();
  // The last pass read a file without EnableCookies, so cookies are on.
  ASSERT_EQ(s.EnableCookies, 1u);
  WSPSessionHandle session = WSPAllocSessionHandle(Addr("10.0.0.1"), 0);
  // A cookie that expires later is stored in a file named by the phone number, under a folder
  // named by its first six digits, as the paths show.
  WSPAddCookie(session.get(), "n", "v", "/", "h", 0x7FFFFFFF, 0);
  EXPECT_TRUE(Exists("COOKIES/491700/4917000001-cookies.DAT"));
}

TEST_F(SessionThreadsTest, ThreadsStartAndEndAtTheStopFlag) {
  SetClock(At(2031, 3, 7, 9, 5, 3, 0));
  Write("TOLVA.INI", "[TOLVA]\r\nRestrictByIPAddress=Yes\r\nAllowedIPAddress=10.0.0.0 255.0.0.0\r\n");
  const uint32_t threads = ActiveThreadCount.load();
  EXPECT_EQ(InitWSPSessions(), 1);
  EXPECT_EQ(ActiveThreadCount.load(), threads + 2);
  EXPECT_EQ(CheckAllowedIPAddress(Addr("11.0.0.1")), 0) << "the first settings pass is done";
  WSPSessionHandle held = WSPAllocSessionHandle(Addr("10.0.0.1"), 0);
  const uint32_t active = Active();
  // Marked stale and then released, so the running inactivity thread removes the session on its
  // own, and the debug line at 292 shows it.
  WSPMarkSessionsStale(Addr("10.0.0.1"), 0);
  held.reset();
  EXPECT_TRUE(WaitForDebug("Removing connection for 10.0.0.1:0 -- " + std::to_string(active - 1) + " active users"));
  StopFlag.store(1);
  // Both threads end after the stop flag; the loop below polls for up to 5 seconds until the
  // thread count is back where it started.
  const uint32_t start = plat::TickMs();
  while (ActiveThreadCount.load() != threads && plat::TickMs() - start < 5000) plat::SleepMs(10);
  EXPECT_EQ(ActiveThreadCount.load(), threads);
  EXPECT_EQ(StopWSPSessions(), 1);
  // Once stopped, the allowed table no longer refuses anyone.
  EXPECT_EQ(CheckAllowedIPAddress(Addr("11.0.0.1")), 1);
}

}  // namespace
