#include "gateway/wap/wdp_sockets.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <dirent.h>
#include <fstream>

#include "tests/wap/wap_test_env.h"

namespace {

// What the test handler saw.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> data;
  std::vector<uint16_t> local_ports;
  std::vector<sockaddr_in> peers;
} seen;

void RecordPacket(WDPPacket* p) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.data.push_back(p->data);
  seen.local_ports.push_back(p->local_port);
  seen.peers.push_back(p->peer);
  seen.cv.notify_all();
}

class WdpSocketsTest : public WapTest {
 protected:
  void SetUp() override {
    WapTest::SetUp();
    std::lock_guard<std::mutex> g(seen.m);
    seen.data.clear();
    seen.local_ports.clear();
    seen.peers.clear();
    threads_before_ = ActiveThreadCount.load();
  }

  // The program's stop order: StopFlag first, so that a worker still busy
  // with a packet ends instead of parking again after the flush.
  void TearDown() override {
    StopFlag.store(1);
    for (plat::SocketRef& slot : sockets_.slots) plat::CloseWakingSocket(slot);
    FlushWDPThreadQ(WDPThreadQ);
    EXPECT_TRUE(WaitFor([this] { return ActiveThreadCount.load() == threads_before_; }));
    WapTest::TearDown();
  }

  void Ini(const std::string& keys) { Write("TOLVA.INI", "[TOLVA]\r\n" + keys); }

  static sockaddr_in Local(const plat::SocketRef& s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(s->fd(), reinterpret_cast<sockaddr*>(&a), &n);
    return a;
  }

  static std::string Dotted(const sockaddr_in& a) {
    char t[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
    return t;
  }

  int Filled() const {
    int n = 0;
    for (const plat::SocketRef& s : sockets_.slots) n += s ? 1 : 0;
    return n;
  }

  // Waits until the handler has seen n packets.
  bool WaitSeen(size_t n) {
    std::unique_lock<std::mutex> g(seen.m);
    return seen.cv.wait_for(g, std::chrono::seconds(10), [n] { return seen.data.size() >= n; });
  }

  static bool HasThreadNamed(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string text;
      std::getline(comm, text);
      if (text == name) found = true;
    }
    closedir(d);
    return found;
  }

  WDPPortSockets sockets_;
  uint32_t threads_before_ = 0;
};

TEST_F(WdpSocketsTest, BindsByTheAddressSettings) {
  struct Case {
    const char* name;
    std::string ini;
    int result;
    int filled;
    const char* slot0;  // address of slot 0 ("" = not bound)
    const char* log;
  } cases[] = {
      {"ip address", "IPAddress=127.0.0.1\r\n", 1, 1, "127.0.0.1", nullptr},
      {"wildcard wins", "BindWildcardIP=Yes\r\nIPAddress=127.0.0.1\r\n", 1, 1, "0.0.0.0",
       "Binding to wildcard IP Address"},
      // An address of another machine fails; there is no fallback, and the
      // failed socket stays in slot 0 until the stop.
      {"foreign address", "IPAddress=192.0.2.1\r\n", 0, 1, "", "binding to UDP Server socket 0 for IP 192.0.2.1"},
      {"not an address", "IPAddress=localhost\r\n", 0, 1, "", "binding to UDP Server socket 0 for IP localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ini(c.ini);
    EXPECT_EQ(WDPBindPort(sockets_, 0, RecordPacket), c.result);
    EXPECT_EQ(Filled(), c.filled);
    ASSERT_TRUE(sockets_.slots[0]);
    const sockaddr_in local = Local(sockets_.slots[0]);
    if (c.slot0[0]) {
      EXPECT_EQ(Dotted(local), c.slot0);
      EXPECT_NE(local.sin_port, 0);
    } else {
      EXPECT_EQ(local.sin_port, 0);
    }
    if (c.log) {
      EXPECT_NE(DebugLog().find(c.log), std::string::npos);
    }
  }
}

TEST_F(WdpSocketsTest, WithoutAddressSettingsTheHostAddressesAndLoopbackAreBound) {
  Ini("Debug=Yes\r\n");
  WDPBindPort(sockets_, 0, RecordPacket);
  ASSERT_TRUE(sockets_.slots[0]);
  int loopback = 0;
  for (const plat::SocketRef& s : sockets_.slots)
    if (s && Dotted(Local(s)) == "127.0.0.1" && Local(s).sin_port != 0) ++loopback;
  EXPECT_EQ(loopback, 1);
}

TEST_F(WdpSocketsTest, DisableConnectionLessLeavesTheConnectionlessPortsUnbound) {
  GatewaySettings s = *Settings();
  s.DisableConnectionLess = 1;
  PublishSettings(s);
  Ini("IPAddress=127.0.0.1\r\n");
  for (uint16_t port : {kWDPPortConnectionLess, kWDPPortWTLSConnectionLess}) {
    EXPECT_EQ(WDPBindPort(sockets_, port, RecordPacket), 0);
    EXPECT_EQ(Filled(), 0);
  }
}

TEST_F(WdpSocketsTest, DatagramsReachTheHandlerAndEmptyOnesAreDropped) {
  Ini("IPAddress=127.0.0.1\r\n");
  ASSERT_EQ(WDPBindPort(sockets_, 0, RecordPacket), 1);
  const sockaddr_in to = Local(sockets_.slots[0]);
  SendFromPhone(to, {});
  SendFromPhone(to, {0x0A, 0x01});
  Bytes big(65000, 0x5A);
  SendFromPhone(to, big);
  ASSERT_TRUE(WaitSeen(2));
  // Each packet had its own worker: once none is left, every datagram read
  // before the last two has been handled too.
  EXPECT_TRUE(WaitFor([] { return WDPLiveWorkers() == 0; }));
  std::lock_guard<std::mutex> g(seen.m);
  ASSERT_EQ(seen.data.size(), 2u);  // the empty one never reached the handler
  const size_t small = seen.data[0].size() == 2 ? 0 : 1;
  EXPECT_EQ(seen.data[small], Bytes({0x0A, 0x01}));
  EXPECT_EQ(seen.data[1 - small], big);
  EXPECT_EQ(seen.peers[0].sin_port, phone_port());
  EXPECT_EQ(seen.peers[0].sin_addr.s_addr, phone_ip());
}

// A phone's Ack goes straight from the receive thread to the transaction that
// waits for it: no worker is started or woken for it (with the pool on, a
// worker would stay parked afterwards).
TEST_F(WdpSocketsTest, AnAckReachesItsTransactionWithoutAWorker) {
  Ini("IPAddress=127.0.0.1\r\n");
  GatewaySettings s = *Settings();
  s.EnableThreadPool = 1;
  PublishSettings(s);
  ASSERT_EQ(WDPBindPort(sockets_, 0, WDPProcessPacket), 1);
  const sockaddr_in to = Local(sockets_.slots[0]);
  WTPTransactionRef waiting = WTPAllocTransaction(phone_ip(), phone_port(), 0x0123);
  ASSERT_TRUE(waiting);
  const Bytes ack = {0x18, 0x01, 0x23};
  SendFromPhone(to, ack);
  std::vector<uint8_t> got;
  EXPECT_TRUE(WaitFor([&] { return WTPTakeLastPdu(waiting.get(), &got); }));
  EXPECT_EQ(got, ack);
  EXPECT_EQ(WDPLiveWorkers(), 0u);
  WTPReleaseTransaction(waiting);
  WTPFreeTransaction(phone_ip(), phone_port(), 0x0123);
}

TEST_F(WdpSocketsTest, ClosingTheSocketEndsItsReceiveThreadAtOnce) {
  Ini("IPAddress=127.0.0.1\r\n");
  ASSERT_EQ(WDPBindPort(sockets_, 0, RecordPacket), 1);
  EXPECT_EQ(ActiveThreadCount.load(), threads_before_ + 1);
  plat::CloseWakingSocket(sockets_.slots[0]);
  // The thread waits up to 20 s between stop checks; WaitFor gives up after
  // 10 s, so only a thread woken by the close passes.
  EXPECT_TRUE(WaitFor([this] { return ActiveThreadCount.load() == threads_before_; }));
}

TEST_F(WdpSocketsTest, WorkersEndAfterTheirPacketWithThePoolOffAndParkWithItOn) {
  Ini("IPAddress=127.0.0.1\r\n");
  ASSERT_EQ(WDPBindPort(sockets_, 0, RecordPacket), 1);
  const sockaddr_in to = Local(sockets_.slots[0]);
  SendFromPhone(to, {0x01});
  ASSERT_TRUE(WaitSeen(1));
  EXPECT_TRUE(WaitFor([] { return WDPLiveWorkers() == 0; }));

  GatewaySettings s = *Settings();
  s.EnableThreadPool = 1;
  PublishSettings(s);
  SendFromPhone(to, {0x02});
  ASSERT_TRUE(WaitSeen(2));
  EXPECT_TRUE(WaitFor([] { return WDPThreadQ.Count() == 1; }));  // parked
  SendFromPhone(to, {0x03});
  ASSERT_TRUE(WaitSeen(3));
  EXPECT_NE(DebugLog().find("Debug:  Reusing ThreadWDPProcessPakcet"), std::string::npos);
  EXPECT_EQ(WDPLiveWorkers(), 1u);
  EXPECT_TRUE(WaitFor([] { return WDPThreadQ.Count() == 1; }));  // parked again
  FlushWDPThreadQ(WDPThreadQ);  // the stop wakes the parked worker, which ends
  EXPECT_TRUE(WaitFor([] { return WDPLiveWorkers() == 0; }));
}

TEST_F(WdpSocketsTest, WtlsOnlyInstanceBindsNoPlainPortButStartsTheSweeper) {
  ProcessModeFlags mode;
  mode.WTLSOnly = 1;
  SetProcessMode(mode);
  EXPECT_EQ(InitWDP(), 1);
  EXPECT_TRUE(WaitFor([] { return HasThreadNamed("ThreadWTPSarIna"); }));
  for (uint16_t port : {kWDPPortConnectionLess, kWDPPortConnectionOriented}) {
    WDPPortSockets* array = WAPPortSockets(port);
    plat::CritSecLock guard(array->lock);
    for (const plat::SocketRef& slot : array->slots) EXPECT_FALSE(slot);
  }
  EXPECT_EQ(WAPPortSockets(9204), nullptr);
  StopFlag.store(1);
  EXPECT_EQ(StopWDP(), 1);
  EXPECT_TRUE(WaitFor([this] { return ActiveThreadCount.load() == threads_before_; }));
  EXPECT_EQ(WDPDeleteLocks(), 1);
}

TEST(WdpLoopRules, OwnWapPortsAndWtlsAlertRecordsAreRecognised) {
  auto peer = [](const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
  };
  EXPECT_TRUE(WDPFromOwnWAPPort(peer("127.0.0.1", 9200)));
  EXPECT_TRUE(WDPFromOwnWAPPort(peer("127.0.0.1", 9203)));
  EXPECT_TRUE(WDPFromOwnWAPPort(peer("127.5.6.7", 9202)));
  EXPECT_FALSE(WDPFromOwnWAPPort(peer("127.0.0.1", 9199)));
  EXPECT_FALSE(WDPFromOwnWAPPort(peer("127.0.0.1", 9204)));
  EXPECT_FALSE(WDPFromOwnWAPPort(peer("192.0.2.1", 9201)));  // not this machine

  const struct {
    std::vector<uint8_t> bytes;
    bool alert;
  } cases[] = {
      {{0xC2, 0xFF, 0xFF, 0x00, 0x06, 0x02, 0x05, 1, 2, 3, 4}, true},  // the no_connection alert
      {{0x82, 0x00, 0x06, 0x03, 0x32, 1, 2, 3, 4}, true},              // length field only
      {{0x42, 0x00, 0x05, 0x01, 0x00, 1, 2, 3, 4}, true},              // sequence number only
      {{0x02, 0x02, 0x05, 1, 2, 3, 4}, true},                          // neither field
      {{0xE2, 0x00, 0x01, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, true},  // protected
      {{0xC2, 0xFF, 0xFF, 0x00, 0x07, 0x02, 0x05, 1, 2, 3, 4}, false}, // length does not fit
      {{0x02, 0x04, 0x05, 1, 2, 3, 4}, false},                         // no such level
      {{0x02, 0x02, 0x05, 1, 2, 3}, false},                            // cut short
      {{0x0A, 0x80, 0x01, 0x40, 0x00}, false},                         // a WTP Invoke
      {{0x21, 0x40, 0x0B}, false},                                     // a connectionless Get
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WDPIsWTLSAlertRecord(c.bytes.data(), c.bytes.size()), c.alert)
        << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
