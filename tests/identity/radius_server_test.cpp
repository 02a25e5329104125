#include "gateway/identity/radius_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/core/stats.h"
#include "gateway/core/thread_registry.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_forward.h"
#include "tests/identity/identity_test_env.h"
#include "tests/identity/radius_test_util.h"

namespace {

using radius_test::Packet;
using radius_test::UdpPeer;

constexpr const char* kSecret = "s3cret";
// Bound on every wait for an answer from the receive and worker threads.
constexpr int kAnswerWaitMs = 5000;
// A Status-Server answer: header and Message-Authenticator.
constexpr size_t kStatusAnswerSize = kRadiusHeaderSize + kRadiusMessageAuthenticatorSize;

class RadiusServerTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    baseline_threads_ = ActiveThreadCount.load();
    for (uint32_t w = RadiusAuthActive; w <= RadiusAcctBadSecret; ++w) StatsWord(static_cast<StatsWordIndex>(w)).store(0);
  }
  // The program's stop order: StopFlag first, so that a worker still busy
  // with a datagram ends instead of parking again after the flush.
  void TearDown() override {
    StopFlag.store(1);
    StopRadius();
    EXPECT_TRUE(WaitThreads()) << "RADIUS threads still running";
    ClearRadiusForwardTable();
    IdentityEnvTest::TearDown();
  }

  void Apply(const std::string& keys) {
    plat::IniFile ini;
    ini.LoadText("[TOLVA]\r\nRadiusSecret=" + std::string(kSecret) + "\r\n" + keys);
    RadiusApplyIniSettings(ini);
  }

  void SetPool(bool on) {
    GatewaySettings g = *Settings();
    g.EnableThreadPool = on ? 1 : 0;
    PublishSettings(g);
  }

  // Polls until only the threads that ran before the test are left.
  bool WaitThreads() const {
    const uint32_t start = plat::TickMs();
    while (ActiveThreadCount.load() > baseline_threads_) {
      if (plat::TickMs() - start > 10000) return false;
      plat::SleepMs(5);
    }
    return true;
  }

  static std::vector<uint8_t> StatusServer(const UdpPeer& client, uint16_t port, uint8_t id) {
    Packet p(kRadiusStatusServer, id);
    p.SignMessageAuthenticator(kSecret);
    client.SendTo(port, p.data(), p.size());
    std::vector<uint8_t> answer = client.Receive(kAnswerWaitMs);
    if (!answer.empty()) {
      EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, p.data() + 4, kSecret)) << "port " << port;
      EXPECT_TRUE(radius_test::MessageAuthenticatorFirstOk(answer, p.data() + 4, kSecret)) << "port " << port;
    }
    return answer;
  }

  uint32_t baseline_threads_ = 0;
};

TEST_F(RadiusServerTest, SocketsFollowTheSettingsAndAnswerStatusServerOnBothPorts) {
  const uint16_t acct = radius_test::FreeUdpPort();
  const uint16_t auth = radius_test::FreeUdpPort();
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\nRadiusServerPort=" + std::to_string(auth) + "\r\n");
  EXPECT_EQ(RadiusAcctSocketPort(), acct);
  EXPECT_EQ(RadiusAuthSocketPort(), auth);
  EXPECT_EQ(StatsWord(RadiusAcctActive).load(), 1u);
  EXPECT_EQ(StatsWord(RadiusAuthActive).load(), 1u);
  EXPECT_EQ(CountDebug("Listen for Radius Accounting requests on port " + std::to_string(acct)), 1u);
  EXPECT_EQ(CountDebug("Listen for Radius Authentication requests on port " + std::to_string(auth)), 1u);

  UdpPeer client;
  for (uint16_t port : {acct, auth}) {
    const std::vector<uint8_t> answer = StatusServer(client, port, 21);
    ASSERT_EQ(answer.size(), kStatusAnswerSize) << port;
    EXPECT_EQ(answer[0], kRadiusAccessAccept);
    EXPECT_EQ(answer[1], 21);
  }

  // A new accounting port closes the old socket and opens the new one; the
  // same settings again change nothing.
  const uint16_t acct2 = radius_test::FreeUdpPort();
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct2) + "\r\nRadiusServerPort=" + std::to_string(auth) + "\r\n");
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct2) + "\r\nRadiusServerPort=" + std::to_string(auth) + "\r\n");
  EXPECT_EQ(RadiusAcctSocketPort(), acct2);
  EXPECT_EQ(CountDebug("Listen for Radius Accounting requests on port " + std::to_string(acct2)), 1u);
  EXPECT_EQ(CountDebug("Listen for Radius Authentication requests on port " + std::to_string(auth)), 1u);
  EXPECT_EQ(StatusServer(client, acct2, 22).size(), kStatusAnswerSize);

  // Off closes both; their receive threads end without waiting out their 20 s.
  Apply("EnableRadius=No\r\n");
  EXPECT_EQ(RadiusAcctSocketPort(), 0);
  EXPECT_EQ(RadiusAuthSocketPort(), 0);
  EXPECT_EQ(CountDebug("Close Radius accounting"), 1u);
  EXPECT_EQ(CountDebug("Close Radius authentication"), 1u);
  EXPECT_EQ(StatsWord(RadiusAcctActive).load(), 0u);
  EXPECT_EQ(StatsWord(RadiusAuthActive).load(), 0u);
  EXPECT_TRUE(WaitThreads());
}

TEST_F(RadiusServerTest, WithoutServerPortOnlyTheAccountingSocketOpens) {
  const uint16_t acct = radius_test::FreeUdpPort();
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\n");
  EXPECT_EQ(RadiusAcctSocketPort(), acct);
  EXPECT_EQ(RadiusAuthSocketPort(), 0);
  EXPECT_EQ(StatsWord(RadiusAuthActive).load(), 0u);
  EXPECT_EQ(StatsWord(RadiusAuthError).load(), 0u);
}

TEST_F(RadiusServerTest, ANewSecretResetsTheAccountingFigures) {
  const std::string keys = "EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(radius_test::FreeUdpPort()) + "\r\n";
  Apply(keys);
  StatsWord(RadiusAcctRequests).store(5);
  StatsWord(RadiusAcctBadSecret).store(2);
  Apply(keys);  // same secret: the figures stay
  EXPECT_EQ(StatsWord(RadiusAcctRequests).load(), 5u);
  plat::IniFile ini;
  ini.LoadText("[TOLVA]\r\nRadiusSecret=new-secret\r\n" + keys);
  RadiusApplyIniSettings(ini);
  EXPECT_EQ(StatsWord(RadiusAcctRequests).load(), 0u);
  EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), 0u);
  EXPECT_EQ(StatsWord(RadiusAcctActive).load(), 1u);  // the socket is still open
}

TEST_F(RadiusServerTest, APortInUseIsReportedAndLeftClosed) {
  UdpPeer occupant;  // holds the port on 127.0.0.1
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(occupant.port()) + "\r\n");
  EXPECT_EQ(RadiusAcctSocketPort(), 0);
  EXPECT_EQ(StatsWord(RadiusAcctError).load(), 1u);
  EXPECT_EQ(StatsWord(RadiusAcctActive).load(), 0u);
  bool logged = false;
  for (const std::string& t : DebugTexts())
    logged = logged || (t.rfind("Error ", 0) == 0 &&
                        t.find(" binding to UDP Server socket " + std::to_string(occupant.port()) + " for Radius Accounting") !=
                            std::string::npos);
  EXPECT_TRUE(logged);
}

TEST_F(RadiusServerTest, NoRadiusInstanceReadsEverythingButOpensNoSocket) {
  SetMode(0, 1);
  UdpPeer target;
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(radius_test::FreeUdpPort()) +
        "\r\nRadiusForward1=127.0.0.1:" + std::to_string(target.port()) + "\r\n");
  EXPECT_EQ(RadiusAcctSocketPort(), 0);
  EXPECT_EQ(StatsWord(RadiusAcctActive).load(), 0u);
  EXPECT_EQ(GetRadiusSettings()->RadiusSecret, kSecret);
  EXPECT_EQ(GetRadiusForwardTable()[0].port, target.port());
}

TEST_F(RadiusServerTest, SettingsReadingRebuildsTheHostListsItsSwitchesAllow) {
  FreeDomainLists();
  const std::string lists =
      "IncludeMSISDNForDomain1=wap.example\r\nIncludeHHEForDomain1=hhe.example\r\n"
      "CustomHHEForDomain1=custom.example\r\nBlockedHost1=bad.example\r\n";
  Apply(lists);  // both switches off: only the blocked hosts are read
  EXPECT_TRUE(MSISDNDomainList.entries.empty());
  EXPECT_TRUE(HHEDomainList.entries.empty());
  EXPECT_TRUE(CustomHHEDomainList.entries.empty());
  EXPECT_EQ(CheckBlockedHost("bad.example"), 1);

  Apply(lists + "IncludeMSISDN=Yes\r\nHHECallbackURL=http://127.0.0.1:9/hhe\r\n");
  EXPECT_EQ(CheckIncludeMSISDNForDomain("wap.example"), 1);
  EXPECT_EQ(CheckIncludeHHEForDomain("hhe.example"), 1);
  std::string entry;
  EXPECT_EQ(CheckCustomHHEForDomain("custom.example", entry), 1);
  FreeDomainLists();
}

TEST_F(RadiusServerTest, EmptySecretIsWarnedAtEachReading) {
  plat::IniFile ini;
  ini.LoadText("[TOLVA]\r\nEnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(radius_test::FreeUdpPort()) + "\r\n");
  RadiusApplyIniSettings(ini);
  RadiusApplyIniSettings(ini);
  const std::string warning = "Radius:  RadiusSecret is empty, so any sender can sign RADIUS requests and answers";
  EXPECT_EQ(CountDebug(warning), 2u);
  const plat::LocalTime now = plat::LocalNow();
  char name[32];
  snprintf(name, sizeof name, "ERROR-%04d%02d%02d.LOG", now.year, now.month, now.day);
  EXPECT_NE(Read(name).find(warning), std::string::npos);
}

TEST_F(RadiusServerTest, MalformedAndUnsupportedDatagramsGetNoAnswer) {
  const uint16_t acct = radius_test::FreeUdpPort();
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\n");
  UdpPeer client;
  Packet status(kRadiusStatusServer, 3);
  Packet bad_mac(kRadiusStatusServer, 4);
  bad_mac.Attr(kRadiusAttrMessageAuthenticator, std::string(16, '\x01'));
  Packet claims_more(kRadiusStatusServer, 5);
  claims_more.SetLengthField(40);
  // Longer than a receive buffer: only 8,192 bytes are read, fewer than its
  // length field says.
  Packet oversized(kRadiusStatusServer, 8);
  oversized.Raw(std::string(8980, '\0')).SetLengthField(9000);
  const std::vector<std::vector<uint8_t>> drops = {
      {kRadiusStatusServer, 1},                                      // 2 bytes
      std::vector<uint8_t>(status.bytes().begin(), status.bytes().begin() + 19),
      claims_more.bytes(),
      bad_mac.bytes(),
      Packet(99, 6).bytes(),                                         // unsupported code
      oversized.bytes(),
  };
  for (const auto& d : drops) client.SendTo(acct, d.data(), d.size());
  // Each drop leaves its debug line; then nothing may be waiting at the client.
  ASSERT_TRUE(WaitForDebug("Invalid length for Radius accounting or access-request packet", 4));
  ASSERT_TRUE(WaitForDebug("Invalid Message-Authenticator for Radius packet"));
  ASSERT_TRUE(WaitForDebug("Invalid Signature for Radius authentication packet"));
  EXPECT_TRUE(client.Receive().empty());
  // The server still answers afterwards.
  EXPECT_EQ(StatusServer(client, acct, 7).size(), kStatusAnswerSize);
  EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), 1u) << "the wrong Message-Authenticator";
}

// While secrets are checked, a Status-Server must carry a Message-Authenticator:
// without one it is dropped and counted as a bad secret; with secrets not
// checked it is answered.
TEST_F(RadiusServerTest, UnsignedStatusServerIsAnsweredOnlyWithoutSecretChecks) {
  const uint16_t auth = radius_test::FreeUdpPort();
  const uint16_t acct = radius_test::FreeUdpPort();
  const std::string ports = "EnableRadius=Yes\r\nRadiusServerPort=" + std::to_string(auth) +
                            "\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\n";
  Apply(ports);
  UdpPeer client;
  const Packet unsigned_status(kRadiusStatusServer, 9);
  for (uint16_t port : {auth, acct}) {
    client.SendTo(port, unsigned_status.data(), unsigned_status.size());
    const std::vector<uint8_t> answer = StatusServer(client, port, 10);
    ASSERT_EQ(answer.size(), kStatusAnswerSize) << "port " << port;
    EXPECT_EQ(answer[1], 10) << "port " << port << ": only the signed request is answered";
  }
  ASSERT_TRUE(WaitForDebug("Missing Message-Authenticator for Radius Status-Server packet", 2));
  EXPECT_TRUE(client.Receive().empty());
  EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), 2u);

  Apply(ports + "RadiusSecretValidate=No\r\n");
  client.SendTo(acct, unsigned_status.data(), unsigned_status.size());
  const std::vector<uint8_t> answer = client.Receive(kAnswerWaitMs);
  ASSERT_EQ(answer.size(), kStatusAnswerSize);
  EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, unsigned_status.data() + 4, kSecret));
}

TEST_F(RadiusServerTest, PooledWorkersAreReusedAndWokenAtStop) {
  SetPool(true);
  const uint16_t acct = radius_test::FreeUdpPort();
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\n");
  UdpPeer client;
  for (uint8_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(StatusServer(client, acct, id).size(), kStatusAnswerSize);
    // The answer leaves before its worker parks: wait for it, so the next
    // datagram finds a parked worker however loaded the machine is.
    const uint32_t start = plat::TickMs();
    while (RadiusThreadQ.Count() == 0 && plat::TickMs() - start < 10000) plat::SleepMs(1);
    ASSERT_EQ(RadiusThreadQ.Count(), 1u);
  }
  EXPECT_TRUE(WaitForDebug("Debug:  Reusing ThreadProcessRadiusPacket", 2));
  StopFlag.store(1);
  StopRadius();  // closes the socket and flushes the parked worker
  EXPECT_TRUE(WaitThreads());
}

// Datagrams that queue up while the receive thread is held are read
// together and handed to the parked workers (more datagrams than workers:
// the rest waits in the backlog for them): every one is answered promptly
// (a worker never woken would hold its datagram for its whole 30 s wait),
// and the parked workers are the ones reused.
TEST_F(RadiusServerTest, DatagramsReadTogetherWakeEveryParkedWorker) {
  SetPool(true);
  const uint16_t acct = radius_test::FreeUdpPort();
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\n");
  UdpPeer client;
  constexpr uint8_t kWorkers = 40;
  auto send_all = [&](uint8_t first_id) {
    std::vector<Packet> sent;
    {
      // Held, the debug log stops the receive thread at its first datagram
      // (and the workers at their first line) while the rest queue up.
      plat::CritSecLock hold(LogLock);
      for (uint8_t i = 0; i < kWorkers; ++i) {
        sent.emplace_back(kRadiusStatusServer, static_cast<uint8_t>(first_id + i)).SignMessageAuthenticator(kSecret);
        client.SendTo(acct, sent.back().data(), sent.back().size());
      }
    }
    std::vector<bool> answered(kWorkers, false);
    for (uint8_t n = 0; n < kWorkers; ++n) {
      const std::vector<uint8_t> answer = client.Receive(kAnswerWaitMs);
      ASSERT_EQ(answer.size(), kStatusAnswerSize) << "answers so far: " << int(n);
      const uint8_t i = static_cast<uint8_t>(answer[1] - first_id);
      ASSERT_LT(i, kWorkers);
      EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, sent[i].data() + 4, kSecret));
      answered[i] = true;
    }
    for (uint8_t i = 0; i < kWorkers; ++i) EXPECT_TRUE(answered[i]) << int(i);
  };
  // The first burst starts the workers (none is parked yet); then they all park.
  send_all(1);
  const uint32_t start = plat::TickMs();
  while ((RadiusThreadQ.Count() == 0 || RadiusThreadQ.Count() != RadiusLiveWorkers()) &&
         plat::TickMs() - start < 10000)
    plat::SleepMs(1);
  const uint32_t parked = RadiusThreadQ.Count();
  ASSERT_EQ(parked, RadiusLiveWorkers());
  const size_t reused = CountDebug("Debug:  Reusing ThreadProcessRadiusPacket");
  // The second burst goes to the parked workers first.
  send_all(101);
  EXPECT_GE(CountDebug("Debug:  Reusing ThreadProcessRadiusPacket"), reused + std::min<size_t>(parked, kWorkers));
}

// Header-enrichment callbacks keep a worker waiting on the operator's
// server, so while HHECallbackURL is set the limit is the wide one; without
// it the limit follows the processors again.
TEST_F(RadiusServerTest, WorkerLimitWidensWhileCallbacksAreSet) {
  const uint32_t narrow = RadiusWorkerLimit();
  EXPECT_LT(narrow, kRadiusCallbackWorkers);
  Apply("HHECallbackURL=http://127.0.0.1:9/hhe\r\n");
  EXPECT_EQ(RadiusWorkerLimit(), kRadiusCallbackWorkers);
  Apply("");
  EXPECT_EQ(RadiusWorkerLimit(), narrow);
}

// A burst of datagrams while every worker is held up (here: by the log
// lock, which each takes for its first debug line) starts no more workers
// than the limit, whether the pool is on (the rest waits in the backlog) or
// off (the rest waits in the socket); once the workers go on, every datagram
// of the burst is answered.
TEST_F(RadiusServerTest, BurstStaysWithinTheWorkerLimitAndIsAnsweredWhole) {
  const uint32_t limit = RadiusWorkerLimit();
  EXPECT_GE(limit, kRadiusMinWorkers);
  // Off first: workers parked by the pool would hold their places for their
  // whole wait once the pool is off.
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "pool on" : "pool off");
    SetPool(pool);
    const uint16_t acct = radius_test::FreeUdpPort();
    Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\n");
    UdpPeer client;
    // Twice the limit and more: with the pool on a worker is started only
    // while more datagrams wait than workers run.
    const uint32_t burst = 2 * limit + 60;
    if (burst > 256) GTEST_SKIP() << "more workers than one socket's identifiers cover";
    std::vector<Packet> sent;
    uint32_t most_workers = 0;
    uint32_t most_threads = 0;
    {
      plat::CritSecLock hold(LogLock);
      for (uint32_t i = 0; i < burst; ++i) {
        sent.emplace_back(kRadiusStatusServer, static_cast<uint8_t>(i)).SignMessageAuthenticator(kSecret);
        client.SendTo(acct, sent.back().data(), sent.back().size());
      }
      // Until every place is taken (the workers all wait for the log), the
      // counts are watched; then a moment more, in which no worker may come.
      const uint32_t start = plat::TickMs();
      uint32_t full_since = 0;
      while (plat::TickMs() - start < 10000) {
        const uint32_t live = RadiusLiveWorkers();
        most_workers = std::max(most_workers, live);
        most_threads = std::max(most_threads, ActiveThreadCount.load());
        if (live >= limit && full_since == 0) full_since = plat::TickMs();
        if (full_since != 0 && plat::TickMs() - full_since > 100) break;
        plat::SleepMs(1);
      }
    }
    EXPECT_EQ(most_workers, limit);
    EXPECT_LE(most_threads, baseline_threads_ + limit + 2);  // the workers, the receive and settings threads
    std::vector<bool> answered(burst, false);
    for (uint32_t n = 0; n < burst; ++n) {
      const std::vector<uint8_t> answer = client.Receive(kAnswerWaitMs);
      ASSERT_EQ(answer.size(), kStatusAnswerSize) << "answers so far: " << n;
      const uint8_t id = answer[1];
      ASSERT_LT(id, burst);
      EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, sent[id].data() + 4, kSecret));
      EXPECT_FALSE(answered[id]) << int(id);
      answered[id] = true;
    }
    EXPECT_LE(RadiusLiveWorkers(), limit);
    Apply("EnableRadius=No\r\n");
    // The pool's workers stay parked; the others end after their datagram.
    if (!pool) {
      EXPECT_TRUE(WaitThreads());
    }
  }
}

// The stop while a burst waits in the backlog: the workers finish the
// datagram they have and end; the rest is dropped, and every thread has
// left within the stop's wait.
TEST_F(RadiusServerTest, StopWithAFullBacklogIsPrompt) {
  SetPool(true);
  const uint16_t acct = radius_test::FreeUdpPort();
  Apply("EnableRadius=Yes\r\nRadiusAccountingPort=" + std::to_string(acct) + "\r\n");
  UdpPeer client;
  {
    plat::CritSecLock hold(LogLock);
    Packet status(kRadiusStatusServer, 1);
    status.SignMessageAuthenticator(kSecret);
    for (uint32_t i = 0; i < RadiusWorkerLimit() + 200; ++i) client.SendTo(acct, status.data(), status.size());
    const uint32_t start = plat::TickMs();
    while (RadiusLiveWorkers() < RadiusWorkerLimit() && plat::TickMs() - start < 10000) plat::SleepMs(1);
    StopFlag.store(1);
  }
  const uint32_t start = plat::TickMs();
  StopRadius();
  EXPECT_TRUE(WaitThreads());
  EXPECT_LT(plat::TickMs() - start, 5000u);
}

}  // namespace
