/*
 * Checks that each WTP sender writes its exact PDU to the phone and adds its length to
 * BytesOutTotal, and that WDPSendData sends nothing on a socket closed while a packet was held.
 */
#include "gateway/wap/wtp_senders.h"

#include "tests/wap/wap_test_env.h"

namespace {

class WtpSendersTest : public WapTest {};

TEST_F(WtpSendersTest, EachSenderWritesItsExactBytesAndCountsThem) {
  WDPPacketPtr packet = Packet({});
  WTPHeaderInfo h;
  h.tid = 0x0123;
  struct Case {
    const char* name;
    std::function<void()> send;
    Bytes expected;
  } cases[] = {
      {"ack", [&] { WTPSendAck(packet.get(), &h); }, {0x18, 0x81, 0x23}},
      {"user abort", [&] { WTPSendAbort(packet.get(), &h, kWTPAbortUser, kWTPReasonProtoErr); },
       {0x21, 0x81, 0x23, 0xE0}},
      {"provider abort", [&] { WTPSendAbort(packet.get(), &h, kWTPAbortProvider, kWTPReasonNoResponse); },
       {0x20, 0x81, 0x23, 0x08}},
      {"empty reply", [&] { WSPSendEmptyReply(packet.get(), &h); }, {0x12, 0x81, 0x23, 0x04, 0x20, 0x01, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must raise BytesOutTotal by exactly its PDU length; the empty reply, for example,
    // adds 7.
    const uint32_t out = Word(BytesOutTotal);
    c.send();
    EXPECT_EQ(Sent(), std::vector<Bytes>{c.expected});
    EXPECT_EQ(Word(BytesOutTotal), out + c.expected.size());
  }
  // The responder TID always has its top bit set, also when it was set already.
  h.tid = 0xFFFF;
  // For TID 0xFFFF, OR-ing 0x80 into the high byte leaves 0xFF, so the Ack reads 0x18 0xFF 0xFF.
  WTPSendAck(packet.get(), &h);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x18, 0xFF, 0xFF})});
  EXPECT_NE(DebugLog().find("Debug:  Send ACK"), std::string::npos);
}

TEST_F(WtpSendersTest, NothingLeavesAClosedSocket) {
  WDPPacketPtr packet = Packet({});
  // The copy refers to the packet's own socket, so closing it closes the socket the send would
  // write to.
  plat::SocketRef extra = packet->socket;
  plat::CloseWakingSocket(extra);  // the stop closed it while the packet was in hand
  const uint8_t pdu[] = {1, 2, 3};
  // A closed socket makes WDPSendData return 0 with nothing sent.
  EXPECT_EQ(WDPSendData(packet.get(), pdu, sizeof pdu), 0);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
