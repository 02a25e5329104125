#include "gateway/wap/wtp_result.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "tests/wap/wap_test_env.h"

namespace {

constexpr uint16_t kTid = 0x0123;
constexpr uint8_t kTidHigh = 0x01, kTidLow = 0x23;  // as the phone sends it
constexpr uint8_t kRespHigh = 0x81;                 // as the gateway answers

// A reply PDU of length bytes: the Result header with TTR, then numbered bytes.
Bytes Reply(size_t length, uint8_t first = 0x12) {
  Bytes pdu(length);
  for (size_t i = 0; i < length; ++i) pdu[i] = static_cast<uint8_t>(i % 251);
  pdu[0] = first;
  pdu[1] = kRespHigh;
  pdu[2] = kTidLow;
  return pdu;
}

constexpr uint8_t kNone = 0, kGTR = 0x04, kTTR = 0x02, kRID = 0x01;

// Segment psn of pdu carrying bytes [from, to), with its flags, as the phone must see it.
Bytes Segment(const Bytes& pdu, uint8_t psn, size_t from, size_t to, uint8_t flags) {
  Bytes s;
  if (psn == 0) {
    s.assign(pdu.begin() + from, pdu.begin() + to);
    s[0] = static_cast<uint8_t>((s[0] & ~(kGTR | kTTR)) | flags);
  } else {
    s.reserve(4 + (to - from));
    for (uint8_t b : {static_cast<uint8_t>(0x30 | flags), kRespHigh, kTidLow, psn}) s.push_back(b);
    for (size_t i = from; i < to; ++i) s.push_back(pdu[i]);
  }
  return s;
}

Bytes AckPsn(uint8_t psn) { return {0x98, kTidHigh, kTidLow, 0x19, psn}; }
Bytes AckPsnGroupSize(uint8_t psn, uint16_t bytes) {
  return {0x98, kTidHigh, kTidLow, 0x99, psn, 0x13, 0x04, static_cast<uint8_t>(bytes >> 8),
          static_cast<uint8_t>(bytes)};
}
const Bytes kNoResponseAbort = {0x20, kRespHigh, kTidLow, 0x08};

// One WTPSendResult running on a thread of its own, as on a worker.
struct Delivery {
  Bytes pdu;
  WDPPacketPtr packet;
  WTPHeaderInfo header;
  WTPTransactionRef transaction;
  std::thread thread;
  std::atomic<bool> finished{false};
};

class WtpResultTest : public WapTest {
 protected:
  void SetUp() override {
    WapTest::SetUp();
    GatewaySettings s = *Settings();
    s.WTPSarSegmentSize = 10;
    s.WTPSarWindowSize = 3;
    s.WTPSarAckTimeoutResend = 30;
    s.WTPSarAckTimeout = 60;
    s.WTPAckTimeoutResend = 30;
    s.WTPAckTimeout = 60;
    PublishSettings(s);
    // The gateway side: every datagram from the phone goes to the real dispatcher.
    pump_ = std::thread([this] {
      while (!stop_pump_.load()) {
        pollfd p{gateway_->fd(), POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        uint8_t buf[4096];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = recvfrom(gateway_->fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0) continue;
        WDPPacketPtr packet = Packet(Bytes(buf, buf + got));
        packet->peer = from;
        WDPProcessPacket(packet.get());
      }
    });
  }

  void TearDown() override {
    for (auto& d : deliveries_) Finish(*d);
    stop_pump_.store(true);
    pump_.join();
    EXPECT_EQ(WTPTransactionCount(), 0u);
    WapTest::TearDown();
  }

  void Set(void (*change)(GatewaySettings&)) {
    GatewaySettings s = *Settings();
    change(s);
    PublishSettings(s);
  }

  // Starts delivering pdu for transaction tid; without a transaction or
  // without SAR support as asked.
  Delivery& Start(const Bytes& pdu, bool sar = true, bool with_transaction = true, uint16_t tid = kTid) {
    auto d = std::make_unique<Delivery>();
    d->pdu = pdu;
    d->packet = Packet({});
    d->header.pdu_type = kWTPInvoke;
    d->header.tid = tid;
    d->header.sar_supported = sar ? 1 : 0;
    if (with_transaction) d->transaction = WTPAllocTransaction(phone_ip(), phone_port(), tid);
    Delivery* raw = d.get();
    d->thread = std::thread([raw] {
      WTPSendResult(nullptr, raw->transaction.get(), raw->packet.get(), &raw->header, raw->pdu.data(),
                    static_cast<uint32_t>(raw->pdu.size()));
      raw->finished.store(true);
    });
    deliveries_.push_back(std::move(d));
    return *raw;
  }

  // Waits for the delivery's end (it must end on its own) and frees its transaction.
  void Finish(Delivery& d) {
    if (!d.thread.joinable()) return;
    EXPECT_TRUE(WaitFor([&] { return d.finished.load(); })) << "the delivery did not end";
    d.thread.join();
    if (d.transaction) {
      const uint16_t tid = d.transaction->tid;
      WTPReleaseTransaction(d.transaction);
      WTPFreeTransaction(phone_ip(), phone_port(), tid);
    }
  }

  void Phone(const Bytes& pdu) { SendFromPhone(gateway_address_, pdu); }

  // Stores pdu for the transaction as the dispatcher does and waits until the
  // delivery has taken it.
  static void Store(Delivery& d, const Bytes& pdu) {
    WTPStoreLastPdu(d.transaction.get(), pdu.data(), pdu.size());
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(d.transaction->lock);
      return d.transaction->last_pdu_length == 0;
    }));
  }

  // The next n datagrams the phone receives.
  std::vector<Bytes> Next(size_t n) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) out.push_back(NextSent());
    return out;
  }

  bool LogHas(const std::string& text) {
    return WaitFor([&] { return DebugLog().find(text) != std::string::npos; });
  }

  std::thread pump_;
  std::atomic<bool> stop_pump_{false};
  std::vector<std::unique_ptr<Delivery>> deliveries_;
};

TEST_F(WtpResultTest, SegmentsGoOutInGroupsAndEachGroupEndWaitsForItsAck) {
  Set([](GatewaySettings& s) { s.WTPSarAckTimeoutResend = 2; });
  const Bytes pdu = Reply(65);  // 7 segments of 10 bytes, the last of 5
  Delivery& d = Start(pdu);
  EXPECT_EQ(Next(3), (std::vector<Bytes>{Segment(pdu, 0, 0, 10, kNone), Segment(pdu, 1, 10, 20, kNone),
                                         Segment(pdu, 2, 20, 30, kGTR)}));
  // Unanswered, the group end comes again as a retransmission, not segment 3.
  EXPECT_EQ(NextSent(), Segment(pdu, 2, 20, 30, kGTR | kRID));
  Phone(AckPsn(2));
  EXPECT_EQ(Next(3), (std::vector<Bytes>{Segment(pdu, 3, 30, 40, kNone), Segment(pdu, 4, 40, 50, kNone),
                                         Segment(pdu, 5, 50, 60, kGTR)}));
  // An Ack for the earlier group is ignored: the wait goes on without a resend.
  Phone(AckPsn(2));
  ASSERT_TRUE(LogHas("ACK didn't include correct Packet Sequence Number"));
  Phone(AckPsn(5));
  EXPECT_EQ(NextSent(), Segment(pdu, 6, 60, 65, kTTR));
  Phone(AckPsn(6));
  Finish(d);
  EXPECT_TRUE(Sent().empty()) << "no Abort after the last Ack";
  EXPECT_NE(DebugLog().find("Transaction complete"), std::string::npos);
}

TEST_F(WtpResultTest, RepliesUpToTheSegmentSizeOrWithoutSarGoOutWhole) {
  struct Case {
    const char* name;
    Bytes pdu;
    bool sar;
    bool with_transaction;
    std::vector<Bytes> sent;
    Bytes ack;  // what the phone answers, if anything
  };
  const Bytes exact = Reply(10), one_more = Reply(11), no_sar = Reply(40, 0x16), connectionless = Reply(40);
  const Case cases[] = {
      {"exactly the segment size", exact, true, true, {exact}, {0x18, kTidHigh, kTidLow}},
      {"one byte more", one_more, true, true,
       {Segment(one_more, 0, 0, 10, kNone), Segment(one_more, 1, 10, 11, kTTR)}, AckPsn(1)},
      {"invoke without sar", no_sar, false, true, {no_sar}, {0x18, kTidHigh, kTidLow}},
      {"no transaction", connectionless, true, false, {connectionless}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery& d = Start(c.pdu, c.sar, c.with_transaction);
    EXPECT_EQ(Next(c.sent.size()), c.sent);
    if (!c.ack.empty()) Phone(c.ack);
    Finish(d);
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_F(WtpResultTest, AVeryLargeReplyFitsIn255Segments) {
  Set([](GatewaySettings& s) { s.WTPSarSegmentSize = 1400; });
  const Bytes pdu = Reply(600000);  // 600,000 / 255 + 1 = 2,353 bytes a segment
  Delivery& d = Start(pdu);
  EXPECT_EQ(Next(3), (std::vector<Bytes>{Segment(pdu, 0, 0, 2353, kNone), Segment(pdu, 1, 2353, 4706, kNone),
                                         Segment(pdu, 2, 4706, 7059, kGTR)}));
  Phone({0x21, kTidHigh, kTidLow, 0xE0});  // the phone gives up: no provider Abort follows
  Finish(d);
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(DebugLog().find("SAR Segment size adjusted to 2353 bytes to accomodate large content download"),
            std::string::npos);
}

TEST_F(WtpResultTest, NackedSegmentsAreResentAsRetransmissions) {
  const Bytes pdu = Reply(25);
  Delivery& d = Start(pdu);
  Next(3);  // the phone lost segment 1
  // It names segment 1 and a segment the reply does not have.
  Phone({0x38, kTidHigh, kTidLow, 0x02, 0x01, 0x09});
  EXPECT_EQ(NextSent(), Segment(pdu, 1, 10, 20, kRID));
  ASSERT_TRUE(LogHas("Got NACK, missing packet sequence number = 09"));
  Phone(AckPsn(2));
  Finish(d);
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(DebugLog().find("Got NACK, missing packet sequence number = 01"), std::string::npos);
}

TEST_F(WtpResultTest, MaximumGroupSizeMakesGroupsAndSegmentsSmallerWithoutReshapingSentOnes) {
  const Bytes pdu = Reply(80);
  Delivery& d = Start(pdu);
  EXPECT_EQ(Next(3), (std::vector<Bytes>{Segment(pdu, 0, 0, 10, kNone), Segment(pdu, 1, 10, 20, kNone),
                                         Segment(pdu, 2, 20, 30, kGTR)}));
  // 25 bytes hold two segments of 10: the group size falls to 2.
  Phone(AckPsnGroupSize(2, 25));
  EXPECT_EQ(NextSent(), Segment(pdu, 3, 30, 40, kGTR));
  Phone(AckPsn(3));
  EXPECT_EQ(Next(2), (std::vector<Bytes>{Segment(pdu, 4, 40, 50, kNone), Segment(pdu, 5, 50, 60, kGTR)}));
  // 6 bytes are less than a segment: segments of 6, each its own group. The
  // new segments continue where the sent ones ended.
  Phone(AckPsnGroupSize(5, 6));
  const std::pair<size_t, size_t> rest[] = {{60, 66}, {66, 72}, {72, 78}, {78, 80}};
  uint8_t psn = 6;
  for (const auto& [from, to] : rest) {
    EXPECT_EQ(NextSent(), Segment(pdu, psn, from, to, to == pdu.size() ? kTTR : kGTR));
    Phone(AckPsn(psn++));
  }
  Finish(d);
  EXPECT_TRUE(Sent().empty());
  const std::string log = DebugLog();
  EXPECT_NE(log.find("SAR Window size adjusted to 2 to accomodate device maximum group size of 25 bytes"),
            std::string::npos);
  EXPECT_NE(log.find("SAR Window size adjusted to 1 to accomodate device maximum group size of 6 bytes"),
            std::string::npos);
}

TEST_F(WtpResultTest, RetransmissionsShrinkTheGroupEveryFifthTime) {
  const Bytes pdu = Reply(85);  // 9 segments
  Delivery& d = Start(pdu);
  Next(3);
  // An Ack naming a later segment has the group end sent again each time.
  for (int i = 1; i <= 5; ++i) {
    Phone(AckPsn(7));
    EXPECT_EQ(NextSent(), Segment(pdu, 2, 20, 30, kGTR | kRID)) << i;
  }
  // After the fifth the group is 2: segment 2 no longer ends a group,
  // segment 3 does (still sent while the group is being resent, so it
  // counts as the seventh).
  Phone(AckPsn(7));
  EXPECT_EQ(Next(2), (std::vector<Bytes>{Segment(pdu, 2, 20, 30, kRID), Segment(pdu, 3, 30, 40, kGTR | kRID)}));
  for (int i = 8; i <= 10; ++i) {
    Phone(AckPsn(9));
    EXPECT_EQ(NextSent(), Segment(pdu, 3, 30, 40, kGTR | kRID)) << i;
  }
  // After the tenth the group is 1: segment 4 ends a group of its own.
  Phone(AckPsn(3));
  EXPECT_EQ(NextSent(), Segment(pdu, 4, 40, 50, kGTR));
  // And stays 1.
  for (int i = 1; i <= 5; ++i) {
    Phone(AckPsn(9));
    EXPECT_EQ(NextSent(), Segment(pdu, 4, 40, 50, kGTR | kRID)) << i;
  }
  Phone({0x21, kTidHigh, kTidLow, 0xE0});
  Finish(d);
}

TEST_F(WtpResultTest, SilentPhoneGetsTheProviderAbortAfterTheRetransmissions) {
  Set([](GatewaySettings& s) {
    s.WTPAckTimeoutResend = s.WTPSarAckTimeoutResend = 1;
    s.WTPAckTimeout = s.WTPSarAckTimeout = 3;
  });
  const Bytes small = Reply(5), large = Reply(25);
  Bytes small_again = small;
  small_again[0] |= kRID;
  struct Case {
    const char* name;
    Bytes pdu;
    std::vector<Bytes> first;
    Bytes repeated;
  } cases[] = {
      {"unsegmented", small, {small}, small_again},
      {"segmented", large,
       {Segment(large, 0, 0, 10, kNone), Segment(large, 1, 10, 20, kNone), Segment(large, 2, 20, 25, kTTR)},
       Segment(large, 2, 20, 25, kTTR | kRID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery& d = Start(c.pdu);
    EXPECT_EQ(Next(c.first.size()), c.first);
    size_t repeats = 0;
    Bytes got;
    while (!(got = NextSent()).empty() && got != kNoResponseAbort) {
      EXPECT_EQ(got, c.repeated);
      ++repeats;
    }
    EXPECT_EQ(got, kNoResponseAbort);
    EXPECT_GE(repeats, 1u);
    Finish(d);
  }
  EXPECT_NE(DebugLog().find("Debug:  Packet re-transmit"), std::string::npos);
  EXPECT_NE(DebugLog().find("Retry packet send"), std::string::npos);
}

TEST_F(WtpResultTest, PhoneThatIsGoneGetsNoAbort) {
  struct Case {
    const char* name;
    Bytes pdu;
    size_t first;
    bool gone_before;
  } cases[] = {
      {"unsegmented", Reply(5), 1, false},
      {"segmented", Reply(25), 3, false},
      {"reply to a re-Connect", Reply(5), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gone_before) {
      // The dispatcher marks the client's transactions before its Connect is served.
      WTPTransactionRef t = WTPAllocTransaction(phone_ip(), phone_port(), kTid);
      WTPAbortPeer(phone_ip(), phone_port());
      Delivery& d = Start(c.pdu);
      WTPReleaseTransaction(t);
      EXPECT_EQ(NextSent(), c.pdu);
      Finish(d);
      EXPECT_TRUE(Sent().empty()) << "sent once, not retransmitted";
      continue;
    }
    Delivery& d = Start(c.pdu);
    Next(c.first);
    WTPAbortPeer(phone_ip(), phone_port());
    Finish(d);
    for (const Bytes& b : Sent()) EXPECT_NE(b, kNoResponseAbort);
  }
}

TEST_F(WtpResultTest, StopEndsEveryDeliveryAndAbortsWhatWasNotDone) {
  Set([](GatewaySettings& s) {
    s.WTPAckTimeoutResend = s.WTPSarAckTimeoutResend = 90;
    s.WTPAckTimeout = s.WTPSarAckTimeout = 90;
  });
  Delivery& unsegmented = Start(Reply(5), true, true, kTid);
  Delivery& segmented = Start(Reply(25), true, true, kTid + 1);
  Next(4);  // both are waiting for the phone now
  StopFlag.store(1);
  Finish(unsegmented);
  Finish(segmented);
  std::vector<Bytes> aborts = Sent();
  std::sort(aborts.begin(), aborts.end());
  EXPECT_EQ(aborts, (std::vector<Bytes>{kNoResponseAbort, {0x20, kRespHigh, kTidLow + 1, 0x08}}));
}

TEST_F(WtpResultTest, HostileAnswersAreReadOnlyInsideThemselves) {
  const Bytes pdu = Reply(35);  // segment 2 ends the first group, 3 is the last
  const Bytes group_end_again = Segment(pdu, 2, 20, 30, kGTR | kRID);
  struct Case {
    const char* name;
    Bytes answer;
    std::vector<Bytes> then;
  } cases[] = {
      {"nack counting more numbers than it holds", {0x38, kTidHigh, kTidLow, 0xFF, 0x01},
       {Segment(pdu, 1, 10, 20, kRID)}},
      {"nack for segments never sent", {0x38, kTidHigh, kTidLow, 0x02, 0xFF, 0x03}, {}},
      {"ack without items", {0x18, kTidHigh, kTidLow}, {group_end_again}},
      {"ack whose option is cut short", {0x98, kTidHigh, kTidLow, 0x93, 0x04, 0x00}, {group_end_again}},
      {"ack whose long item runs past its end", {0x98, kTidHigh, kTidLow, 0x8C, 0x40, 0x19}, {group_end_again}},
      {"ack with a sequence number item of no value", {0x98, kTidHigh, kTidLow, 0x18}, {group_end_again}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery& d = Start(pdu);
    Next(3);
    Store(d, c.answer);
    Store(d, AckPsn(2));
    std::vector<Bytes> seen;
    const Bytes last = Segment(pdu, 3, 30, 35, kTTR);
    Bytes got;
    while (!(got = NextSent()).empty() && got != last) seen.push_back(got);
    EXPECT_EQ(seen, c.then);
    EXPECT_EQ(got, last);
    Store(d, AckPsn(3));
    Finish(d);
    EXPECT_TRUE(Sent().empty());
  }
}

}  // namespace
