#include "gateway/wap/wtp_sar.h"

#include <atomic>
#include <thread>

#include "tests/wap/wap_test_env.h"

namespace {

// Joined Invokes handed to a worker, kept for the test to look at.
std::mutex joined_lock;
std::vector<WDPPacketPtr> joined;

WDPHandOver KeepJoined(WDPPacketPtr& packet) {
  std::lock_guard<std::mutex> g(joined_lock);
  joined.push_back(std::move(packet));
  return kWDPHandedToParked;
}

std::atomic<uint32_t> fake_now{0};
uint32_t FakeClock() { return fake_now.load(); }

class WtpSarTest : public WapTest {
 protected:
  void SetUp() override {
    WapTest::SetUp();
    WTPSarInitTable();
    {
      std::lock_guard<std::mutex> g(joined_lock);
      joined.clear();
    }
    // The real reassembly; the method stand-in records the joined request.
    calls_.sar_process_segment = WTPSarProcessSegment;
    calls_.sar_free_peer = WTPSarFreePeer;
    calls_.hand_to_worker = KeepJoined;
    SetDispatchCallsForTest(&calls_);
  }

  void TearDown() override {
    WTPSarSetTimesForTest(nullptr);
    WTPSarSetClockForTest(nullptr);
    WTPSarInitTable();
    {
      std::lock_guard<std::mutex> g(joined_lock);
      joined.clear();
    }
    WapTest::TearDown();
  }

  static size_t Joined() {
    std::lock_guard<std::mutex> g(joined_lock);
    return joined.size();
  }

  // The first segment: an Invoke without TTR (class 2, U/P set unless byte3 says otherwise).
  static Bytes First(uint16_t tid, const Bytes& wsp, bool gtr = false, bool ttr = false, uint8_t byte3 = 0x12,
                     const Bytes& tpis = {}) {
    Bytes b = {static_cast<uint8_t>(0x08 | (tpis.empty() ? 0 : 0x80) | (gtr ? 0x04 : 0) | (ttr ? 0x02 : 0)),
               static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), byte3};
    b.insert(b.end(), tpis.begin(), tpis.end());
    b.insert(b.end(), wsp.begin(), wsp.end());
    return b;
  }

  // A Segmented Invoke with sequence number psn.
  static Bytes Seg(uint16_t tid, uint8_t psn, const Bytes& data, bool gtr = false, bool ttr = false,
                   const Bytes& tpis = {}) {
    Bytes b = {static_cast<uint8_t>(0x28 | (tpis.empty() ? 0 : 0x80) | (gtr ? 0x04 : 0) | (ttr ? 0x02 : 0)),
               static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), psn};
    b.insert(b.end(), tpis.begin(), tpis.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }

  static Bytes SarAck(uint16_t tid, uint8_t psn, bool rid = false) {
    return {static_cast<uint8_t>(rid ? 0x99 : 0x98), static_cast<uint8_t>((tid >> 8) | 0x80),
            static_cast<uint8_t>(tid), 0x19, psn};
  }

  static Bytes Nack(uint16_t tid, const Bytes& numbers) {
    Bytes b = {0x38, static_cast<uint8_t>((tid >> 8) | 0x80), static_cast<uint8_t>(tid),
               static_cast<uint8_t>(numbers.size())};
    b.insert(b.end(), numbers.begin(), numbers.end());
    return b;
  }

  // Dispatches a complete, unreferenced record of tid into the table (three segments).
  void CompleteMessage(uint16_t tid) {
    Dispatch(First(tid, {0x60, 0x01}));
    Dispatch(Seg(tid, 1, {'a'}));
    Dispatch(Seg(tid, 2, {'b'}, false, true));
    Sent();
  }
};

TEST_F(WtpSarTest, ThreeSegmentsMakeOneJoinedPostAndTheRepeatedLastIsOnlyAcknowledged) {
  AddSession(phone_ip(), phone_port());
  const Bytes post = {0x60, 0x04, 0x02, 'h', 't', 't', 'p', 0x80, 0xA0};  // Post: URI, type, one header byte
  const uint32_t bytes_out = Word(BytesOutTotal);
  Dispatch(First(0x0123, post));
  EXPECT_TRUE(Sent().empty());
  Dispatch(Seg(0x0123, 1, {'b', 'o', 'd'}));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Joined(), 0u);
  Dispatch(Seg(0x0123, 2, {'y', '!'}, false, true));
  EXPECT_EQ(Sent(), std::vector<Bytes>{SarAck(0x0123, 2)});
  EXPECT_EQ(Word(BytesOutTotal), bytes_out + 5);
  ASSERT_EQ(Joined(), 1u);

  // The joined Invoke: TTR set, U/P cleared and TIDnew set, the bytes in order.
  WDPPacketPtr child = std::move(joined[0]);
  Bytes want = {0x0A, 0x01, 0x23, 0x22};
  want.insert(want.end(), post.begin(), post.end());
  for (uint8_t c : {'b', 'o', 'd', 'y', '!'}) want.push_back(c);
  EXPECT_EQ(child->data, want);
  EXPECT_EQ(child->child, 1);
  EXPECT_EQ(child->local_port, kWDPPortConnectionOriented);
  EXPECT_EQ(child->peer.sin_port, phone_port());

  // Back at the dispatcher it is one request, not counted again, with no Ack of its own.
  const uint32_t requests = Word(RequestsTotal);
  WDPProcessPacket(child.get());
  EXPECT_EQ(Word(RequestsTotal), requests);
  const auto calls = Recorder::Get().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "method");
  EXPECT_EQ(calls[0].tid, 0x0123);
  EXPECT_EQ(calls[0].wsp, Bytes(want.begin() + 4, want.end()));
  EXPECT_TRUE(Sent().empty());

  // The last segment again: an Ack with RID, nothing joined a second time.
  Dispatch(Seg(0x0123, 2, {'y', '!'}, false, true));
  EXPECT_EQ(Sent(), std::vector<Bytes>{SarAck(0x0123, 2, true)});
  EXPECT_EQ(Joined(), 1u);

  const std::string log = DebugLog();
  for (const char* line : {"Sending ACK for packet 2", "Debug:  Processing reassembled segmented PDU",
                           "Processing segment 1 of 3", "Processing segment 3 of 3", "Reassembled PDU, size = 18"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(WTPSarCount(), 1u);  // kept for repeats until the sweeper takes it
}

struct GroupCase {
  const char* name;
  std::vector<Bytes> segments;   // dispatched in order
  std::vector<Bytes> answers;    // what the phone receives, in order
  const char* log_line;          // must be in the debug log (or null)
};

TEST_F(WtpSarTest, GroupEndsAreAcknowledgedOrNamedInANegativeAck) {
  const uint16_t t = 0x0042;
  Bytes nack_255 = {0x38, 0x80, 0x42, 0xFF};
  for (uint32_t n = 0; n < 254; ++n) nack_255.push_back(static_cast<uint8_t>(n));
  nack_255.push_back(0xFF);
  const GroupCase cases[] = {
      {"groups of three",
       {First(t, {0x60}), Seg(t, 1, {1}), Seg(t, 2, {2}, true), Seg(t, 3, {3}), Seg(t, 4, {4}), Seg(t, 5, {5}, false, true)},
       {SarAck(t, 2), SarAck(t, 5)},
       "Sending ACK for packet 5"},
      {"first segment ends its group", {First(t, {0x60}, true)}, {SarAck(t, 0)}, "Sending ACK for packet 0"},
      {"segment 1 missing",
       {First(t, {0x60}), Seg(t, 2, {2}, true)},
       {Nack(t, {0x01, 0x02})},
       "Sending NACK for missing packet, high packet received = 0"},
      {"segment 0 missing", {Seg(t, 1, {1}, true)}, {Nack(t, {0x00, 0x01})}, nullptr},
      {"gaps after a run",
       {First(t, {0x60}), Seg(t, 1, {1}), Seg(t, 3, {3}), Seg(t, 5, {5}, false, true)},
       {Nack(t, {0x02, 0x04, 0x05})},
       "Sending NACK for missing packet, high packet received = 1"},
      {"gap filled, group end resent",
       {First(t, {0x60}), Seg(t, 2, {2}, true), Seg(t, 1, {1}), Seg(t, 2, {2}, true)},
       {Nack(t, {0x01, 0x02}), SarAck(t, 2, true)},
       nullptr},
      {"repeat before the group end is stored once",
       {First(t, {0x60}), Seg(t, 1, {1}), Seg(t, 1, {1}), Seg(t, 2, {2}, true)},
       {SarAck(t, 2)},
       nullptr},
      // 255 numbers are missing before 255: the first 254 are listed, then 255.
      {"first segment numbered 255", {Seg(t, 255, {9}, true)}, {nack_255}, nullptr},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    WTPSarInitTable();
    for (const Bytes& s : c.segments) Dispatch(s);
    EXPECT_EQ(Sent(), c.answers);
    if (c.log_line) {
      EXPECT_NE(DebugLog().find(c.log_line), std::string::npos);
    }
  }
  EXPECT_EQ(Joined(), 1u);  // only "groups of three" had its last segment with nothing missing
}

TEST_F(WtpSarTest, ItemsOfTheFirstSegmentStayAndThoseOfLaterSegmentsAreLeftOut) {
  AddSession(phone_ip(), phone_port());
  const Bytes option = {0x13, 0x04, 0x05, 0x00};  // Maximum Group Size item
  Dispatch(First(0x0201, {0x40, 0x02, 'a'}, false, false, 0x02, option));
  Dispatch(Seg(0x0201, 1, {'b'}, false, true, {0x19, 0x01}));
  EXPECT_EQ(Sent(), std::vector<Bytes>{SarAck(0x0201, 1)});
  ASSERT_EQ(Joined(), 1u);
  WDPPacketPtr child = std::move(joined[0]);
  // CON stays, byte 3 of a class 2 Invoke without U/P gets TIDnew.
  EXPECT_EQ(child->data, Bytes({0x8A, 0x02, 0x01, 0x22, 0x13, 0x04, 0x05, 0x00, 0x40, 0x02, 'a', 'b'}));
  WDPProcessPacket(child.get());
  const auto calls = Recorder::Get().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].wsp, Bytes({0x40, 0x02, 'a', 'b'}));
}

TEST_F(WtpSarTest, MessagesOfOtherTidsAndPortsAreKeptApart) {
  sockaddr_in other_address{};
  const int other_fd = UdpSocket(&other_address);
  Dispatch(First(0x0001, {0x60}));
  Dispatch(First(0x0002, {0x60}));
  WDPPacketPtr other = Packet(Seg(0x0001, 1, {1}, false, true));
  other->peer = other_address;
  WDPProcessPacket(other.get());
  // The other port's segment finds no segment 0; the answer goes to that port.
  pollfd p{other_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  uint8_t buf[64];
  const ssize_t n = recv(other_fd, buf, sizeof buf, 0);
  close(other_fd);
  EXPECT_EQ(Bytes(buf, buf + std::max<ssize_t>(n, 0)), Nack(0x0001, {0x00, 0x01}));
  Dispatch(Seg(0x0002, 1, {1}, false, true));
  EXPECT_EQ(Sent(), std::vector<Bytes>{SarAck(0x0002, 1)});
  EXPECT_EQ(Joined(), 1u);
  EXPECT_EQ(WTPSarCount(), 3u);
}

TEST_F(WtpSarTest, MessageLargerThanAnyNegotiableSizeIsAbortedWithCongestion) {
  // 32 segments of 65,000 bytes of WSP data fit; the 33rd passes the limit.
  const Bytes chunk(65000, 0x55);
  Dispatch(First(0x0300, chunk));
  for (uint8_t n = 1; n < 32; ++n) Dispatch(Seg(0x0300, n, chunk));
  EXPECT_TRUE(Sent().empty());
  Dispatch(Seg(0x0300, 32, chunk, true));
  EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x21, 0x83, 0x00, 0xE4})});
  // The message is given up: its later segments are refused too, never joined.
  Dispatch(Seg(0x0300, 1, {1}, false, true));
  EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x21, 0x83, 0x00, 0xE4})});
  EXPECT_EQ(Joined(), 0u);
  WTPSarRef r = WTPSarFind(phone_ip(), phone_port(), 0x0300);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stored_bytes, 0u);
  WTPSarRelease(r);

  // A message of exactly the limit is joined.
  WTPSarInitTable();
  const uint32_t last = kWTPSarMaxMessage - 31 * 65000 - 1;
  Dispatch(First(0x0301, {0x60}));
  for (uint8_t n = 1; n < 32; ++n) Dispatch(Seg(0x0301, n, chunk));
  Dispatch(Seg(0x0301, 32, Bytes(last, 0x66), false, true));
  EXPECT_EQ(Sent(), std::vector<Bytes>{SarAck(0x0301, 32)});
  ASSERT_EQ(Joined(), 1u);
  EXPECT_EQ(joined[0]->length(), 4u + kWTPSarMaxMessage);
}

TEST_F(WtpSarTest, SegmentsOfOneMessageFromManyWorkersAreJoinedOnce) {
  constexpr int kWorkers = 8;
  constexpr uint8_t kLast = 20;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([this, w] {
      // Each worker sends every segment in an order of its own, the last one last.
      static const int kSteps[kWorkers] = {1, 3, 7, 9, 11, 13, 17, 19};
      for (int i = 0; i <= kLast; ++i) {
        const uint8_t n = i == kLast ? kLast : static_cast<uint8_t>((i * kSteps[w] + w) % kLast);
        WDPPacketPtr p = Packet(n == 0 ? First(0x0400, {0x60}) : Seg(0x0400, n, {n}, false, n == kLast));
        WDPProcessPacket(p.get());
      }
    });
  }
  for (std::thread& t : workers) t.join();
  ASSERT_EQ(Joined(), 1u);
  Bytes want = {0x0A, 0x04, 0x00, 0x22, 0x60};
  for (uint8_t n = 1; n <= kLast; ++n) want.push_back(n);
  EXPECT_EQ(joined[0]->data, want);
  WTPSarRef r = WTPSarFind(phone_ip(), phone_port(), 0x0400);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->references, 1u);
  WTPSarRelease(r);
}

TEST_F(WtpSarTest, FreePeerDropsEveryMessageOfTheClientAfterItsHolders) {
  const uint16_t other_port = htons(static_cast<uint16_t>(ntohs(phone_port()) + 1));
  WTPSarRef a = WTPSarAlloc(phone_ip(), phone_port(), 1);
  WTPSarRef b = WTPSarAlloc(phone_ip(), phone_port(), 2);
  WTPSarRef c = WTPSarAlloc(phone_ip(), other_port, 1);
  WTPSarRelease(b);
  WTPSarRelease(c);
  // a is still held: FreePeer waits for its release.
  std::atomic<bool> freed{false};
  std::thread t([&] {
    WTPSarFreePeer(phone_ip(), phone_port());
    freed = true;
  });
  ASSERT_TRUE(WaitFor([] { return WTPSarCount() <= 2; }));  // unlinked at once
  EXPECT_FALSE(freed.load());
  WTPSarRelease(a);
  t.join();
  EXPECT_EQ(WTPSarCount(), 1u);
  WTPSarRef left = WTPSarFind(phone_ip(), other_port, 1);
  EXPECT_TRUE(left);
  WTPSarRelease(left);

  // After a stop a held record is left to its holder.
  WTPSarRef held = WTPSarAlloc(phone_ip(), other_port, 7);
  StopFlag.store(1);
  WTPSarFreePeer(phone_ip(), other_port);
  EXPECT_EQ(WTPSarCount(), 0u);
  held->segments[0] = std::make_unique<Bytes>(Bytes{1});  // still the holder's to use
  WTPSarRelease(held);
}

TEST_F(WtpSarTest, ReconnectAndDisconnectDropTheClientsMessages) {
  // A Connect from a client with a session, then a Disconnect.
  for (const Bytes& invoke : {Bytes{0x0A, 0x00, 0x71, 0x02, 0x01, 0x10, 0x00, 0x00}, Bytes{0x0A, 0x00, 0x72, 0x02, 0x05}}) {
    AddSession(phone_ip(), phone_port());
    Dispatch(First(0x0005, {0x60}));
    ASSERT_EQ(WTPSarCount(), 1u);
    Dispatch(invoke);
    EXPECT_EQ(WTPSarCount(), 0u);
    Sent();
    WSPMarkSessionsStale(phone_ip(), phone_port());
  }
}

TEST_F(WtpSarTest, SweeperKeepsJoinedMessagesTwentySecondsAndOthersForSarTimeout) {
  WTPSarSetClockForTest(FakeClock);
  GatewaySettings s = *Settings();
  s.SARTimeout = 3;
  PublishSettings(s);
  fake_now = 1000;
  CompleteMessage(0x0601);          // complete at 1000
  Dispatch(First(0x0602, {0x60}));  // incomplete at 1000
  WTPSarRef held = WTPSarAlloc(phone_ip(), phone_port(), 0x0603);  // referenced

  fake_now = 1000 + 20000;
  EXPECT_EQ(WTPSarSweep(), 0u);  // strictly more than 20 s
  fake_now = 1000 + 20001;
  EXPECT_EQ(WTPSarSweep(), 1u);
  EXPECT_FALSE(WTPSarFind(phone_ip(), phone_port(), 0x0601));
  fake_now = 1000 + 180000;
  EXPECT_EQ(WTPSarSweep(), 0u);
  fake_now = 1000 + 180001;
  EXPECT_EQ(WTPSarSweep(), 1u);
  EXPECT_EQ(WTPSarCount(), 1u);  // the held one stays however old
  fake_now = 0xFFFFFFF0u;
  EXPECT_EQ(WTPSarSweep(), 0u);
  WTPSarRelease(held);
  WTPSarInitTable();

  // The timer wraps: ages are unsigned differences.
  fake_now = 0xFFFFFF00u;
  CompleteMessage(0x0604);
  fake_now = 0xFFFFFF00u + 20000u;  // past the wrap
  EXPECT_EQ(WTPSarSweep(), 0u);
  fake_now = 0xFFFFFF00u + 20001u;
  EXPECT_EQ(WTPSarSweep(), 1u);
}

TEST_F(WtpSarTest, SweeperThreadRemovesAJoinedMessageWithinItsTimeScaledDown) {
  // The gateway's times divided by 100: kept 200 ms, a pass every 50 ms.
  WTPSarTimes t;
  t.complete_keep_ms = 200;
  t.minute_ms = 600;
  t.pause_ms = 50;
  t.pause_step_ms = 10;
  WTPSarSetTimesForTest(&t);
  CompleteMessage(0x0701);
  const uint32_t done = plat::TickMs();
  std::thread sweeper(ThreadWTPSarInactivity);
  while (WTPSarCount() != 0 && plat::TickMs() - done < 5000) plat::SleepMs(1);
  const uint32_t after = plat::TickMs() - done;
  StopFlag.store(1);
  sweeper.join();
  EXPECT_EQ(WTPSarCount(), 0u);
  EXPECT_GT(after, 200u);
  EXPECT_LT(after, 250u + 500u);  // the pass period plus slack for a loaded machine
}

}  // namespace
