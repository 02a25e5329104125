#include "gateway/wap/wtp_dispatch.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "gateway/wap/push_relay.h"
#include "tests/wap/wap_test_env.h"

namespace {

class WtpDispatchTest : public WapTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(WaitFor([] { return WDPLiveWorkers() == 0; }));
    EXPECT_EQ(WTPTransactionCount(), 0u);
    WapTest::TearDown();
  }

  WSPSession* AddPhoneSession() { return AddSession(phone_ip(), phone_port()); }
};

struct RefusalCase {
  const char* name;
  Bytes datagram;
  std::vector<Bytes> replies;  // exactly what the phone receives
};

TEST_F(WtpDispatchTest, MalformedAndUnsupportedTrafficIsRefusedWithoutReadingPastTheEnd) {
  AddPhoneSession();
  const RefusalCase cases[] = {
      // Datagrams shorter than their header: the missing bytes read as zero.
      {"one-byte invoke", {0x0A}, {{0x21, 0x80, 0x00, 0xE0}}},
      {"two-byte ack", {0x18, 0x80}, {{0x21, 0x80, 0x00, 0xE0}}},
      {"three-byte abort", {0x21, 0x00, 0x03}, {{0x21, 0x80, 0x03, 0xE0}}},
      {"nack count past the end", {0x38, 0x00, 0x04, 0x03, 0x01}, {{0x21, 0x80, 0x04, 0xE0}}},
      {"segmented invoke without its number", {0x28, 0x00, 0x05}, {{0x21, 0x80, 0x05, 0xE0}}},
      // Transport information items that run past the end.
      {"con without an item", {0x8A, 0x00, 0x06, 0x12}, {{0x21, 0x80, 0x06, 0xE0}}},
      {"long item without its length", {0x8A, 0x00, 0x07, 0x12, 0x04}, {{0x21, 0x80, 0x07, 0xE0}}},
      {"long item past the end", {0x8A, 0x00, 0x08, 0x12, 0x04, 0x10, 0x40, 0x00}, {{0x21, 0x80, 0x08, 0xE0}}},
      {"short item past the end", {0x8A, 0x00, 0x09, 0x12, 0x03, 0x01}, {{0x21, 0x80, 0x09, 0xE0}}},
      {"ack with item past the end", {0x98, 0x00, 0x0A, 0x1B}, {{0x21, 0x80, 0x0A, 0xE0}}},
      // An Invoke without WSP data: refused before it is acknowledged.
      {"invoke without wsp data", {0x0A, 0x00, 0x0B, 0x12}, {{0x21, 0x80, 0x0B, 0xE0}}},
      {"items fill the invoke", {0x8A, 0x00, 0x0C, 0x12, 0x19, 0x01}, {{0x21, 0x80, 0x0C, 0xE0}}},
      // Types the gateway does not take.
      {"result", {0x12, 0x00, 0x0D}, {{0x21, 0x80, 0x0D, 0xE0}}},
      {"segmented result", {0x30, 0x00, 0x0E, 0x01}, {{0x21, 0x80, 0x0E, 0xE0}}},
      {"type 0 with byte 0 set", {0x40, 0x00, 0x0F, 0x00}, {{0x21, 0x80, 0x0F, 0xE0}}},
      {"unknown wsp type", {0x0A, 0x00, 0x10, 0x02, 0x77}, {{0x21, 0x80, 0x10, 0xE0}}},
      // 38 bytes beginning "VEKWAP" are WTP traffic: 'V' reads as a Result.
      {"short relay look-alike", [] { Bytes b(38, 0); std::memcpy(b.data(), "VEKWAP", 6); return b; }(),
       {{0x21, 0xC5, 0x4B, 0xE0}}},
      // Concatenations that end early are taken up to the last whole part.
      {"concatenation of nothing", {0x00}, {}},
      {"empty part", {0x00, 0x00}, {}},
      {"part past the end", {0x00, 0x05, 0x18, 0x00, 0x01}, {}},
      {"two-byte length cut", {0x00, 0x85}, {}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch(c.datagram);
    EXPECT_EQ(Sent(), c.replies);
    EXPECT_TRUE(Recorder::Get().Calls().empty());
    EXPECT_EQ(WDPLiveWorkers(), 0u);
    EXPECT_EQ(WTPTransactionCount(), 0u);
  }
  EXPECT_NE(DebugLog().find("Debug:  Concatenated PDU length invalid, exceeds end of packet"), std::string::npos);
  EXPECT_NE(DebugLog().find("Unsupported Request 77"), std::string::npos);
}

TEST_F(WtpDispatchTest, ClassTwoInvokeAsksForAckOnlyWithUserAcknowledgement) {
  AddPhoneSession();
  struct Case {
    uint8_t byte3;
    bool acked;
  } cases[] = {{0x12, true}, {0x02, false}, {0x11, false}, {0x10, false}};
  uint16_t tid = 0x0120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte3);
    ++tid;
    Recorder::Get().calls.clear();
    const uint8_t hi = static_cast<uint8_t>(tid >> 8), lo = static_cast<uint8_t>(tid);
    Dispatch({0x0A, hi, lo, c.byte3, 0x40, 0x05, 'h', 't', 't', 'p', ':'});
    const std::vector<Bytes> acked = {{0x18, static_cast<uint8_t>(hi | 0x80), lo}};
    EXPECT_EQ(Sent(), c.acked ? acked : std::vector<Bytes>{});
    const auto calls = Recorder::Get().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "method");
    EXPECT_TRUE(calls[0].with_transaction);
    EXPECT_EQ(calls[0].tid, tid);
    EXPECT_EQ(calls[0].wsp, Bytes({0x40, 0x05, 'h', 't', 't', 'p', ':'}));
  }
}

TEST_F(WtpDispatchTest, DuplicateInvokeWhileTheFirstIsServedIsDropped) {
  AddPhoneSession();
  static WDPPacketPtr repeat;
  repeat = Packet({0x0A, 0x00, 0x31, 0x12, 0x40, 0x00});
  // While the method of the first Invoke runs, the phone sends it again.
  Recorder::Get().on_method = [](WDPPacket*) {
    Recorder::Get().on_method = nullptr;
    WDPProcessPacket(repeat.get());
  };
  Dispatch({0x0A, 0x00, 0x31, 0x12, 0x40, 0x00});
  EXPECT_EQ(Recorder::Get().Calls().size(), 1u);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x18, 0x80, 0x31})});  // one Ack, none for the copy
  EXPECT_NE(DebugLog().find("Debug:  Duplicate request received"), std::string::npos);
  // Once the first is done its TID may start a new transaction.
  Dispatch({0x0A, 0x00, 0x31, 0x02, 0x40, 0x00});
  EXPECT_EQ(Recorder::Get().Calls().size(), 2u);
  repeat.reset();
}

TEST_F(WtpDispatchTest, AcknowledgementsAndAbortsReachTheirTransaction) {
  const Bytes pdus[] = {
      {0x18, 0x00, 0x05},                    // Ack
      {0x98, 0x00, 0x05, 0x19, 0x02},        // Ack with a sequence number item
      {0x38, 0x00, 0x05, 0x02, 0x01, 0x03},  // Negative Ack
      {0x21, 0x00, 0x05, 0xE0},              // Abort
  };
  for (const Bytes& pdu : pdus) {
    SCOPED_TRACE(pdu[0]);
    WTPTransactionRef t = WTPAllocTransaction(phone_ip(), phone_port(), 0x0005);
    const uint32_t requests = Word(RequestsTotal);
    Dispatch(pdu);
    EXPECT_EQ(Word(RequestsTotal), requests + 1);
    EXPECT_TRUE(t->event.Wait(0));
    std::vector<uint8_t> stored;
    ASSERT_TRUE(WTPTakeLastPdu(t.get(), &stored));
    EXPECT_EQ(stored, pdu);
    // Another TID, or the same TID from another port, finds nothing.
    Dispatch({0x18, 0x00, 0x06});
    WDPPacketPtr other_port = Packet({0x18, 0x00, 0x05});
    other_port->peer.sin_port = htons(ntohs(phone_port()) + 1);
    WDPProcessPacket(other_port.get());
    EXPECT_FALSE(WTPTakeLastPdu(t.get(), &stored));
    EXPECT_TRUE(Sent().empty());
    WTPReleaseTransaction(t);
    WTPFreeTransaction(phone_ip(), phone_port(), 0x0005);
  }
  const std::string log = DebugLog();
  for (const char* line : {"Request:  ACK", "Debug:  ACK processed", "Request:  NACK", "Debug:  NACK processed",
                           "Request:  ABORT", "Debug:  ABORT processed"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(WtpDispatchTest, SessionPdusGetTheirRepliesAndSessionEffects) {
  const uint32_t ip = phone_ip();
  const uint16_t port = phone_port();
  const Bytes empty_reply_tail = {0x04, 0x20, 0x01, 0x80};
  auto reply = [&](uint8_t tid) {
    Bytes b = {0x12, 0x80, tid};
    b.insert(b.end(), empty_reply_tail.begin(), empty_reply_tail.end());
    return b;
  };

  // Suspend keeps the session; the client's open transactions are marked gone.
  AddPhoneSession();
  WTPTransactionRef open = WTPAllocTransaction(ip, port, 0x0777);
  Dispatch({0x0A, 0x00, 0x41, 0x02, 0x08});
  EXPECT_EQ(Sent(), std::vector<Bytes>{reply(0x41)});
  EXPECT_TRUE(open->peer_gone.load());
  EXPECT_TRUE(HasSession(ip, port));
  WTPReleaseTransaction(open);
  WTPFreeTransaction(ip, port, 0x0777);

  // Resume with the session: the empty Reply.
  Dispatch({0x0A, 0x00, 0x42, 0x02, 0x09});
  EXPECT_EQ(Sent(), std::vector<Bytes>{reply(0x42)});

  // Disconnect: the empty Reply, the session goes stale, reassembly dropped.
  Dispatch({0x0A, 0x00, 0x43, 0x02, 0x05});
  EXPECT_EQ(Sent(), std::vector<Bytes>{reply(0x43)});
  EXPECT_FALSE(HasSession(ip, port));
  EXPECT_EQ(Recorder::Get().freed_peers, (std::vector<std::pair<uint32_t, uint16_t>>{{ip, port}}));

  // Without a session: Resume and methods are answered with Abort DISCONNECT.
  Dispatch({0x0A, 0x00, 0x44, 0x02, 0x09});
  EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x21, 0x80, 0x44, 0xE1})});
  for (uint8_t method : {0x40, 0x42, 0x60}) {
    Dispatch({0x0A, 0x00, 0x45, 0x02, method, 0x00});
    EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x21, 0x80, 0x45, 0xE1})});
  }
  EXPECT_NE(DebugLog().find("No connection:  Sending disconnect pdu"), std::string::npos);
  // Disconnect without a session still gets its Reply.
  Dispatch({0x0A, 0x00, 0x46, 0x02, 0x05});
  EXPECT_EQ(Sent(), std::vector<Bytes>{reply(0x46)});
  EXPECT_TRUE(Recorder::Get().Calls().empty());
}

TEST_F(WtpDispatchTest, ReconnectDropsTheOldSessionBeforeConnectRuns) {
  const uint32_t ip = phone_ip();
  const uint16_t port = phone_port();
  WSPSession* old = AddPhoneSession();
  WTPTransactionRef pending = WTPAllocTransaction(ip, port, 0x0100);
  Dispatch({0x0A, 0x00, 0x51, 0x02, 0x01, 0x10, 0x00, 0x00});
  EXPECT_TRUE(pending->peer_gone.load());
  EXPECT_EQ(old->Stale, 1u);
  WSPSessionHandle fresh = WSPFindSession(ip, port);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), old);
  fresh.reset();
  EXPECT_EQ(Recorder::Get().freed_peers, (std::vector<std::pair<uint32_t, uint16_t>>{{ip, port}}));
  const auto calls = Recorder::Get().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "connect");
  EXPECT_TRUE(calls[0].with_transaction);
  EXPECT_EQ(calls[0].wsp, Bytes({0x01, 0x10, 0x00, 0x00}));
  WTPReleaseTransaction(pending);
  WTPFreeTransaction(ip, port, 0x0100);
  // A first Connect drops nothing; the session it makes is released at the
  // end of the packet (checked by the fixture).
  WSPInitSessionTable();
  Recorder::Get().Reset();
  Dispatch({0x0A, 0x00, 0x52, 0x02, 0x01, 0x10, 0x00, 0x00});
  EXPECT_TRUE(Recorder::Get().freed_peers.empty());
  EXPECT_TRUE(HasSession(ip, port));
}

TEST_F(WtpDispatchTest, RefusedSessionAfterAMethodGoesStale) {
  WSPSession* session = AddPhoneSession();
  WSPSession* other_port = AddSession(phone_ip(), htons(ntohs(phone_port()) + 1));
  Recorder::Get().reject_next_method = true;
  Dispatch({0x0A, 0x00, 0x61, 0x02, 0x40, 0x00});
  EXPECT_EQ(session->Stale, 1u);
  EXPECT_EQ(other_port->Stale, 0u);
}

TEST_F(WtpDispatchTest, ConnectionlessRequestsUseTheAddressSession) {
  // No session yet: one is made for the address alone, with a 16,384-byte
  // largest message, and the method gets the PDU after the transaction id.
  Dispatch({0x07, 0x40, 0x03, 'a', 'b', 'c'}, kWDPPortConnectionLess);
  WSPSessionHandle session = WSPFindSession(phone_ip(), 0);
  ASSERT_TRUE(session);
  EXPECT_EQ(WSPGetMaxMessageSize(session.get()), kWSPConnectionLessMaxMessage);
  WSPSession* record = session.get();
  session.reset();
  auto calls = Recorder::Get().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session, record);
  EXPECT_FALSE(calls[0].with_transaction);
  EXPECT_FALSE(calls[0].with_header);
  EXPECT_EQ(calls[0].wsp, Bytes({0x40, 0x03, 'a', 'b', 'c'}));
  // The next request finds it; a refusal marks every session of the
  // address stale, whatever its port.
  WSPSession* phone = AddPhoneSession();
  Recorder::Get().reject_next_method = true;
  Dispatch({0x08, 0x40, 0x00}, kWDPPortConnectionLess);
  calls = Recorder::Get().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].session, record);
  EXPECT_EQ(record->Stale, 1u);
  EXPECT_EQ(phone->Stale, 1u);
}

TEST_F(WtpDispatchTest, SegmentsGoToReassemblyWithTheirData) {
  AddPhoneSession();
  Dispatch({0x08, 0x00, 0x71, 0x02, 0x60, 0x01});        // Invoke without TTR: segment 0
  Dispatch({0xAC, 0x00, 0x71, 0x01, 0x19, 0x01, 0x55});  // Segmented Invoke with an item
  Dispatch({0x28, 0x00, 0x71, 0x02});                    // Segmented Invoke without data
  const auto calls = Recorder::Get().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].wsp, Bytes({0x60, 0x01}));
  EXPECT_EQ(calls[1].wsp, Bytes({0x55}));
  EXPECT_TRUE(calls[2].wsp.empty());
  for (const HandlerCall& c : calls) {
    EXPECT_EQ(c.what, "segment");
    EXPECT_NE(c.session, nullptr);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(WtpDispatchTest, ConcatenatedDatagramIsSplitAndCountedOnce) {
  AddPhoneSession();
  WTPTransactionRef waiting = WTPAllocTransaction(phone_ip(), phone_port(), 0x0005);
  // An Ack (one-byte length) and a Suspend (two-byte length).
  const Bytes datagram = {0x00, 0x03, 0x18, 0x00, 0x05, 0x80, 0x05, 0x0A, 0x00, 0x06, 0x02, 0x08};
  const uint32_t requests = Word(RequestsTotal);
  const uint32_t bytes_in = Word(BytesInTotal);
  Dispatch(datagram);
  EXPECT_EQ(NextSent(), Bytes({0x12, 0x80, 0x06, 0x04, 0x20, 0x01, 0x80}));
  EXPECT_TRUE(waiting->event.Wait(10000));
  std::vector<uint8_t> stored;
  ASSERT_TRUE(WTPTakeLastPdu(waiting.get(), &stored));
  EXPECT_EQ(stored, Bytes({0x18, 0x00, 0x05}));
  EXPECT_TRUE(WaitFor([] { return WDPLiveWorkers() == 0; }));
  EXPECT_EQ(Word(RequestsTotal), requests + 1);
  EXPECT_EQ(Word(BytesInTotal), bytes_in + datagram.size());
  EXPECT_NE(DebugLog().find("PDU segment #2 length is 5 bytes"), std::string::npos);
  WTPReleaseTransaction(waiting);
  WTPFreeTransaction(phone_ip(), phone_port(), 0x0005);
}

TEST_F(WtpDispatchTest, ConcatenationIsSplitAtMostToThePartCapAndNotPastAStop) {
  static std::atomic<uint32_t> handed{0};
  static std::atomic<bool> stop_when_handed{false};
  WDPDispatchCalls c = calls_;
  c.hand_to_worker = [](WDPPacketPtr& part) {
    ++handed;
    part.reset();
    if (!stop_when_handed) return kWDPHandedToParked;
    StopFlag.store(1);
    return kWDPStartedWorker;  // a new worker, after which the splitter pauses unless stopping
  };
  SetDispatchCallsForTest(&c);
  struct Case {
    const char* name;
    uint32_t parts;         // one-byte parts in the datagram
    bool stop_when_handed;  // the stop comes while the first part is handed over
    uint32_t expected;      // parts handed over
  };
  const Case cases[] = {
      {"more parts than the cap", kWTPSplitMaxParts + 45, false, kWTPSplitMaxParts},
      {"a stop ends the split", 3, true, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    handed = 0;
    stop_when_handed = k.stop_when_handed;
    Bytes datagram = {0x00};
    for (uint32_t i = 0; i < k.parts; ++i) datagram.insert(datagram.end(), {0x01, 0x18});
    Dispatch(datagram);
    EXPECT_EQ(handed.load(), k.expected);
    StopFlag.store(0);
  }
  SetDispatchCallsForTest(&calls_);
}

// Parts that are refused share one Abort, whether they are flat or
// concatenations in turn (which are never split again); the parts are served
// by real workers.
TEST_F(WtpDispatchTest, OneConcatenatedDatagramCausesOneAbortAtMost) {
  AddPhoneSession();
  const Bytes result = {0x12, 0x00, 0x01};  // a Result: refused with an Abort
  auto concatenation = [](const Bytes& part, uint32_t count) {
    Bytes b = {0x00};
    for (uint32_t i = 0; i < count; ++i) {
      b.push_back(static_cast<uint8_t>(0x80 | (part.size() >> 8)));  // two-byte length
      b.push_back(static_cast<uint8_t>(part.size() & 0xFF));
      b.insert(b.end(), part.begin(), part.end());
    }
    return b;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    uint32_t parts;  // parts split off
  };
  const Case cases[] = {
      {"flat", concatenation(result, kWTPSplitMaxParts), kWTPSplitMaxParts},
      {"nested", concatenation(concatenation(result, 50), 40), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t log_before = DebugLog().size();
    Dispatch(c.datagram);
    EXPECT_TRUE(WaitFor([] { return WDPLiveWorkers() == 0; }));
    const std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), kWTPSplitMaxAborts);
    EXPECT_EQ(sent[0][0], 0x21);
    const std::string log = DebugLog().substr(log_before);
    EXPECT_NE(log.find("Debug:  Abort not sent, the datagram has had its Abort"), std::string::npos);
    // A part is taken apart once: no line of a further split.
    EXPECT_NE(log.find("PDU segment #" + std::to_string(c.parts) + " "), std::string::npos);
    EXPECT_EQ(log.find("PDU segment #" + std::to_string(c.parts + 1) + " "), std::string::npos);
  }
}

// However many parts start workers, the splitter pauses after the first few
// only, so a datagram holds its worker for a bounded time.
TEST_F(WtpDispatchTest, SplitPausesOnlyAfterItsFirstParts) {
  static std::vector<uint32_t> handed_at;
  WDPDispatchCalls c = calls_;
  c.hand_to_worker = [](WDPPacketPtr& part) {
    handed_at.push_back(plat::TickMs());
    part.reset();
    return kWDPStartedWorker;
  };
  SetDispatchCallsForTest(&c);
  handed_at.clear();
  Bytes datagram = {0x00};
  for (uint32_t i = 0; i < kWTPSplitMaxParts; ++i) datagram.insert(datagram.end(), {0x01, 0x18});
  Dispatch(datagram);
  SetDispatchCallsForTest(&calls_);
  ASSERT_EQ(handed_at.size(), kWTPSplitMaxParts);
  uint32_t pauses = 0;  // gaps between hand-overs that hold a pause
  for (size_t i = 1; i < handed_at.size(); ++i)
    if (handed_at[i] - handed_at[i - 1] >= kWTPSplitPauseMs - 50) ++pauses;
  EXPECT_EQ(pauses, kWTPSplitMaxPauses);
}

// --- push relay ---

class PushRelayTest : public WtpDispatchTest {
 protected:
  void SetUp() override {
    WtpDispatchTest::SetUp();
    // The gateway socket stands in for the 9201 socket the relay sends from.
    WDPPortSockets* sockets = WAPPortSockets(kWDPPortConnectionOriented);
    plat::CritSecLock guard(sockets->lock);
    sockets->slots[0] = gateway_;
  }
  void TearDown() override {
    WDPPortSockets* sockets = WAPPortSockets(kWDPPortConnectionOriented);
    {
      plat::CritSecLock guard(sockets->lock);
      sockets->slots[0].reset();
    }
    WtpDispatchTest::TearDown();
  }

  static void AppendAddress(Bytes& b, const sockaddr_in& a) {
    uint8_t x[16] = {2, 0};
    std::memcpy(x + 2, &a.sin_port, 2);
    std::memcpy(x + 4, &a.sin_addr.s_addr, 4);
    b.insert(b.end(), x, x + 16);
  }

  Bytes Request(const Bytes& pdu, const char* magic = "VEKWAP") {
    Bytes b(magic, magic + 6);
    AppendAddress(b, gateway_address_);
    AppendAddress(b, phone_address_);
    b.insert(b.end(), pdu.begin(), pdu.end());
    return b;
  }

  // Runs the relay of request on its own thread (a push waits for the phone).
  std::thread Relay(const Bytes& request) {
    return std::thread([this, request] { Dispatch(request); });
  }
};

TEST_F(PushRelayTest, ClassZeroPushIsSentOnceUnchangedAndNotCounted) {
  const uint32_t requests = Word(RequestsTotal);
  const uint32_t out = Word(BytesOutTotal);
  const Bytes pdu = {0x0A, 0x00, 0x01, 0x10, 0x06, 0x01, 0x02};
  Dispatch(Request(pdu, "vekwap"));
  EXPECT_EQ(Sent(), std::vector<Bytes>{pdu});
  // A PDU too short to carry its class is class 0 too.
  Dispatch(Request({0x0A, 0x00}));
  EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x0A, 0x00})});
  EXPECT_EQ(Word(RequestsTotal), requests);
  EXPECT_EQ(Word(BytesOutTotal), out);
  EXPECT_EQ(WTPTransactionCount(), 0u);
  EXPECT_NE(DebugLog().find("Sending WAP Push from 127.0.0.1 to 127.0.0.1"), std::string::npos);
}

TEST_F(PushRelayTest, RequestsFromOffTheMachineOrForAnUnknownSocketAreDropped) {
  const Bytes pdu = {0x0A, 0x00, 0x01, 0x10, 0x06};
  WDPPacketPtr remote = Packet(Request(pdu));
  remote->peer.sin_addr.s_addr = inet_addr("192.0.2.7");  // never reached: dropped first
  WDPProcessPacket(remote.get());
  EXPECT_TRUE(Sent().empty());

  Bytes unknown = Request(pdu);
  unknown[8] ^= 0x01;  // another send-from port
  Dispatch(unknown);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PushRelayTest, PushNeedsTheSessionAndOneAtATime) {
  const Bytes pdu = {0x0A, 0x00, 0x01, 0x12, 0x06};
  Dispatch(Request(pdu));
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(DebugLog().find("Debug:  No session for push"), std::string::npos);

  WSPSession* session = AddPhoneSession();
  ASSERT_EQ(WSPBeginPush(session), 1);
  Dispatch(Request(pdu));
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(DebugLog().find("Debug:  push already in progress on session"), std::string::npos);
  WSPEndPush(session);
}

TEST_F(PushRelayTest, PushIsResentUntilThePhoneAcknowledges) {
  GatewaySettings s = *Settings();
  s.WTPAckTimeoutResend = 1;
  PublishSettings(s);
  WSPSession* session = AddPhoneSession();
  const Bytes pdu = {0x0A, 0x00, 0x01, 0x12, 0x06};
  std::thread relay = Relay(Request(pdu));
  EXPECT_EQ(NextSent(), pdu);
  // Not acknowledged: sent again, marked as a retransmission.
  EXPECT_EQ(NextSent(), Bytes({0x0B, 0x00, 0x01, 0x12, 0x06}));
  // The phone's Ack carries the pushed TID with its top bit set.
  Dispatch({0x18, 0x80, 0x01});
  relay.join();
  EXPECT_EQ(WSPBeginPush(session), 1);  // the push flag was given back
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PushRelayTest, AbortedPushIsRetriedWithNewTidAndTveTokIsAnswered) {
  AddPhoneSession();
  const Bytes pdu = {0x0A, 0x00, 0x02, 0x12, 0x06};
  std::thread relay = Relay(Request(pdu));
  EXPECT_EQ(NextSent(), pdu);
  Dispatch({0x21, 0x80, 0x02, 0xE0});
  // Once more with TIDnew set and RID clear.
  EXPECT_EQ(NextSent(), Bytes({0x0A, 0x00, 0x02, 0x32, 0x06}));
  // The phone asks to verify the TID: the relay answers with the pushed TID bytes.
  Dispatch({0x1C, 0x80, 0x02});
  EXPECT_EQ(NextSent(), Bytes({0x1C, 0x00, 0x02}));
  relay.join();
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PushRelayTest, SecondAbortEndsThePush) {
  WSPSession* session = AddPhoneSession();
  const Bytes pdu = {0x0A, 0x00, 0x03, 0x12, 0x06};
  std::thread relay = Relay(Request(pdu));
  EXPECT_EQ(NextSent(), pdu);
  Dispatch({0x21, 0x80, 0x03, 0xE0});
  EXPECT_EQ(NextSent(), Bytes({0x0A, 0x00, 0x03, 0x32, 0x06}));
  Dispatch({0x21, 0x80, 0x03, 0xE0});
  relay.join();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(WSPBeginPush(session), 1);
}

}  // namespace
