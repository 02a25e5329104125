/*
 * Tests the MSISDN query exchange: the byte layout of queries and answers, which answers a reader
 * accepts, the answering side that looks an address up in the subscriber directory and replies
 * only to addresses of this machine, and the asking side that tries the primary and then the
 * secondary server. Asking is run against FakeServer threads on loopback UDP ports, and answering
 * is driven directly through UdpPeer sockets. The fixture sets NoRadius so that lookups go over
 * the network; the answering tests switch it back off.
 */
#include "gateway/identity/msisdn_query.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/network_util.h"
#include "tests/identity/identity_test_env.h"
#include "tests/identity/radius_test_util.h"

namespace {

using namespace std::string_literals;
using radius_test::UdpPeer;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A query server of the tests: answers each datagram it gets with what
// answer() returns for it (nothing when empty) and keeps what came.
class FakeServer {
 public:
  // thread_ is declared last, so every member Run uses is already built when the thread starts in
  // this initialiser list.
  explicit FakeServer(std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer)
      : answer_(std::move(answer)), thread_([this] { Run(); }) {}
  // stop_ is only read between receives, so the join waits until the receive in progress returns.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return peer_.port(); }
  std::vector<std::vector<uint8_t>> received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }

 private:
  void Run() {
    while (!stop_) {
      sockaddr_in from{};
      // An empty result is skipped and the loop checks stop_ again; an empty datagram is never
      // recorded.
      const std::vector<uint8_t> q = peer_.Receive(20, &from);
      if (q.empty()) continue;
      {
        std::lock_guard<std::mutex> lock(m_);
        received_.push_back(q);
      }
      const std::vector<uint8_t> a = answer_(q);
      // The answer goes back to the sender's address, so the asking socket receives it.
      if (!a.empty()) sendto(peer_.fd(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  }

  UdpPeer peer_;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer_;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

SubscriberInfo Subscriber(const char* msisdn, const char* user = "", const char* rat = "") {
  SubscriberInfo s;
  s.MSISDN = msisdn;
  s.UserName = user;
  s.RatType = rat;
  return s;
}

class MsisdnQueryTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    SetMode(0, 1);  // NoRadius: lookups ask the other instance
  }

  static void SetServers(const std::string& primary, const std::string& secondary, uint16_t acct_port = 0) {
    RadiusSettings r = *GetRadiusSettings();
    r.VekWAPRadiusPrimary = primary;
    r.VekWAPRadiusSecondary = secondary;
    r.RadiusAccountingPort = acct_port;
    PublishRadiusSettings(r);
  }

  static std::string Local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  // Answers every query found with info, with the query's identifier.
  static std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> Answering(SubscriberInfo info) {
    // q[1] is the query's identifier byte; echoing it is what makes the asker accept the answer.
    return [info](const std::vector<uint8_t>& q) { return RadiusBuildMsisdnAnswer(q[1], &info); };
  }
  static std::vector<uint8_t> Silent(const std::vector<uint8_t>&) { return {}; }

  // Hands a query to the answering side as if it came from peer.
  static std::vector<uint8_t> Answer(const UdpPeer& server, const UdpPeer& from, const std::vector<uint8_t>& q) {
    // The answer is sent from server's socket to from's address, and from then reads what arrived.
    RadiusAnswerMsisdnQuery(server.fd(), from.address(), q.data(), q.size());
    return from.Receive();
  }
};

TEST(MsisdnQueryFormatTest, DatagramsByteForByte) {
  // Query layout: 254, the identifier, a two-byte length (13 = 4 header bytes + 8 address
  // characters + NUL), then the address text. The not-found answer is 255, the identifier, length
  // 5 and a lone NUL.
  EXPECT_EQ(RadiusBuildMsisdnQuery(7, "10.1.2.3"), Bytes(std::string("\xfe\x07\x00\x0d" "10.1.2.3\0", 13)));
  EXPECT_EQ(RadiusBuildMsisdnAnswer(9, nullptr), Bytes(std::string("\xff\x09\x00\x05\0", 5)));
  const SubscriberInfo some = Subscriber("4917", "u", "6");
  const std::string text = "X-MSISDN: 4917\r\nX-User-Account: u\r\nX-WAP-3GPP-RAT-TYPE: 6\r\n\r\n";
  // A found answer's length is 4 header bytes + the header text + its closing NUL; empty fields
  // such as an empty user or RAT type are left out.
  EXPECT_EQ(RadiusBuildMsisdnAnswer(9, &some),
            Bytes(std::string("\xff\x09\x00", 3) + static_cast<char>(text.size() + 5) + text + std::string(1, '\0')));
  SubscriberInfo all = Subscriber("", "", "1");
  all.SgsnMccMnc = "26201";
  all.SgsnAddress = "10.0.0.9";
  all.Imsi = "262011234567890";
  const std::vector<uint8_t> full = RadiusBuildMsisdnAnswer(1, &all);
  // An empty MSISDN still gets its X-MSISDN line, and it reads back as empty.
  EXPECT_EQ(std::string(full.begin() + 4, full.end()),
            "X-MSISDN: \r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-WAP-3GPP-SGSN-ADDRESS: 10.0.0.9\r\n"
            "X-WAP-3GPP-RAT-TYPE: 1\r\nX-WAP-3GPP-IMSI: 262011234567890\r\n\r\n\0"s);
  SubscriberInfo back;
  ASSERT_EQ(RadiusReadMsisdnAnswer(full.data(), full.size(), 1, back), 1);
  EXPECT_EQ(back.MSISDN, "");
  EXPECT_EQ(back.SgsnMccMnc, "26201");
  EXPECT_EQ(back.SgsnAddress, "10.0.0.9");
  EXPECT_EQ(back.RatType, "1");
  EXPECT_EQ(back.Imsi, "262011234567890");
}

TEST(MsisdnQueryFormatTest, OnlyAcceptableAnswersAreRead) {
  const SubscriberInfo s = Subscriber("4917");
  const std::vector<uint8_t> good = RadiusBuildMsisdnAnswer(3, &s);
  std::vector<uint8_t> big = good;
  // 2047 bytes is rejected and 2046 accepted, so the size limit lies between them.
  big.resize(2047, 'x');
  std::vector<uint8_t> just_below = good;
  just_below.resize(2046, 'x');
  std::vector<uint8_t> code = good;
  // 254 is the query code, so a datagram that is not an answer is refused.
  code[0] = 254;
  SubscriberInfo out;
  EXPECT_EQ(RadiusReadMsisdnAnswer(good.data(), good.size(), 3, out), 1);
  EXPECT_EQ(out.MSISDN, "4917");
  EXPECT_EQ(RadiusReadMsisdnAnswer(just_below.data(), just_below.size(), 3, out), 1);
  EXPECT_EQ(RadiusReadMsisdnAnswer(good.data(), good.size(), 4, out), 0);
  EXPECT_EQ(RadiusReadMsisdnAnswer(big.data(), big.size(), 3, out), 0);
  EXPECT_EQ(RadiusReadMsisdnAnswer(code.data(), code.size(), 3, out), 0);
  EXPECT_EQ(RadiusReadMsisdnAnswer(good.data(), 4, 3, out), 0);
  // The text ends at the received length: a cut answer gives no values.
  EXPECT_EQ(RadiusReadMsisdnAnswer(good.data(), good.size() - 4, 3, out), 1);
  EXPECT_EQ(out.MSISDN, "");
}

TEST_F(MsisdnQueryTest, AnsweringSideReadsTheDirectory) {
  // With NoRadius off, this instance answers from its own subscriber directory.
  SetMode(0, 0);
  RadiusAddSession("10.1.2.3", "4917012345", "alice", "", "", "6", "", nullptr);
  // A subscriber without an MSISDN is still found and answered with an empty X-MSISDN line.
  RadiusAddSession("10.1.2.4", "", "bob", "", "", "", "", nullptr);
  UdpPeer server;
  UdpPeer asker;
  const std::string found_text = "X-MSISDN: 4917012345\r\nX-User-Account: alice\r\nX-WAP-3GPP-RAT-TYPE: 6\r\n\r\n";
  EXPECT_EQ(Answer(server, asker, RadiusBuildMsisdnQuery(0x41, "10.1.2.3")),
            Bytes(std::string("\xff\x41\x00", 3) + static_cast<char>(found_text.size() + 5) + found_text +
                  std::string(1, '\0')));
  EXPECT_EQ(CountDebug("Radius:  Found IP Address 10.1.2.3 : 4917012345 - alice"), 1u);
  const std::vector<uint8_t> empty_msisdn = Answer(server, asker, RadiusBuildMsisdnQuery(2, "10.1.2.4"));
  EXPECT_EQ(std::string(empty_msisdn.begin() + 4, empty_msisdn.end()),
            "X-MSISDN: \r\nX-User-Account: bob\r\n\r\n\0"s);
  const std::vector<uint8_t> not_found = Bytes(std::string("\xff\x05\x00\x05\0", 5));
  EXPECT_EQ(Answer(server, asker, RadiusBuildMsisdnQuery(5, "10.9.9.9")), not_found);
  EXPECT_EQ(CountDebug("Radius:  IP Address 10.9.9.9 not found"), 1u);
  // Not a dotted quad, or no NUL within the datagram: read within it.
  EXPECT_EQ(Answer(server, asker, RadiusBuildMsisdnQuery(5, "10.1.2")), not_found);
  // Dropping the NUL and setting a wrong length still yields a found answer: the address is read
  // up to the datagram's end.
  std::vector<uint8_t> no_nul = RadiusBuildMsisdnQuery(5, "10.1.2.3");
  no_nul.pop_back();
  no_nul[3] = 200;  // the length field is not looked at
  EXPECT_EQ(Answer(server, asker, no_nul)[4], 'X');
  // A 300-character address is looked up and not found, with no overrun of the datagram.
  EXPECT_EQ(Answer(server, asker, RadiusBuildMsisdnQuery(5, std::string(300, '1').c_str())), not_found);
  // A query shorter than 5 bytes gets nothing.
  EXPECT_TRUE(Answer(server, asker, {254, 5, 0, 4}).empty());
}

TEST_F(MsisdnQueryTest, AnswersGoOnlyToAddressesOfThisMachine) {
  SetMode(0, 0);
  RadiusAddSession("10.1.2.3", "4917012345", "alice", "", "", "", "", nullptr);
  // The test depends on this address being unowned; otherwise the answer would be sent and the
  // check below would fail.
  ASSERT_EQ(IsLocalAddress("127.45.67.89"), 0) << "choose another sender address";
  // A socket on a loopback address that is no address of this machine.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.45.67.89", &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // Port 0 was bound, so getsockname supplies the real port for the answer address.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  UdpPeer server;
  const std::vector<uint8_t> q = RadiusBuildMsisdnQuery(1, "10.1.2.3");
  RadiusAnswerMsisdnQuery(server.fd(), a, q.data(), q.size());
  pollfd p{fd, POLLIN, 0};
  // poll with a zero timeout returning 0 means nothing was queued on the socket.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  close(fd);
  EXPECT_EQ(CountDebug("Radius:  MSISDN query from 127.45.67.89 refused, not an address of this machine"), 1u);
}

TEST_F(MsisdnQueryTest, PrimaryAnswersWithTheSubscriber) {
  SubscriberInfo s = Subscriber("4917000111", "carol", "6");
  s.Imsi = "262011234567890";
  FakeServer primary(Answering(s));
  SetServers(Local(primary.port()), "");
  SubscriberInfo out;
  ASSERT_EQ(RadiusGetSubscriberInfo("10.3.0.1", out), 1);
  EXPECT_EQ(out.MSISDN, "4917000111");
  EXPECT_EQ(out.UserName, "carol");
  EXPECT_EQ(out.RatType, "6");
  EXPECT_EQ(out.Imsi, "262011234567890");
  const auto got = primary.received();
  ASSERT_EQ(got.size(), 1u);
  // Bytes 0 and 1 are skipped because the identifier is chosen by the asker; the remainder is
  // length 13 and the address.
  EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 2, got[0].end()), Bytes(std::string("\x00\x0d" "10.3.0.1\0", 11)));
  EXPECT_EQ(CountDebug("Radius:  Found IP Address 10.3.0.1 : 4917000111 - carol"), 1u);
}

TEST_F(MsisdnQueryTest, SecondaryDecidesWhenThePrimaryHasNoMsisdn) {
  FakeServer primary(Answering(Subscriber("", "nobody")));
  FakeServer secondary(Answering(Subscriber("4917000222")));
  SetServers(Local(primary.port()), Local(secondary.port()));
  SubscriberInfo out;
  ASSERT_EQ(RadiusGetSubscriberInfo("10.3.0.2", out), 1);
  EXPECT_EQ(out.MSISDN, "4917000222");
  // The empty user shows the secondary's answer replaces the primary's whole record rather than
  // merging with it.
  EXPECT_EQ(out.UserName, "");
  ASSERT_EQ(primary.received().size(), 1u);
  ASSERT_EQ(secondary.received().size(), 1u);
  // Both servers see the same identifier, so one query identifier is used for the whole lookup.
  EXPECT_EQ(primary.received()[0][1], secondary.received()[0][1]);  // one identifier

  FakeServer empty_secondary(Answering(Subscriber("")));
  SetServers(Local(primary.port()), Local(empty_secondary.port()));
  SetFakeMSISDN("fake");
  // When neither server has an MSISDN the lookup returns 0 yet fills the RadiusFakeMSISDN setting
  // into out.
  EXPECT_EQ(RadiusGetSubscriberInfo("10.3.0.2", out), 0);
  EXPECT_EQ(out.MSISDN, "fake");
}

TEST_F(MsisdnQueryTest, SilentOrMismatchedServerGetsTwoSendsThenTheSecondaryIsAsked) {
  FakeServer wrong_id([](const std::vector<uint8_t>& q) {
    const SubscriberInfo s = Subscriber("4917999");
    // Answers carry identifier + 1, so every one is discarded like silence and the primary gets
    // exactly two sends.
    return RadiusBuildMsisdnAnswer(static_cast<uint8_t>(q[1] + 1), &s);
  });
  FakeServer secondary(Answering(Subscriber("4917000333")));
  SetServers(Local(wrong_id.port()), Local(secondary.port()));
  SubscriberInfo out;
  ASSERT_EQ(RadiusGetSubscriberInfo("10.3.0.3", out), 1);
  EXPECT_EQ(out.MSISDN, "4917000333");
  EXPECT_EQ(wrong_id.received().size(), 2u);

  FakeServer silent(Silent);
  SetServers(Local(silent.port()), "");
  // With no secondary, two unanswered sends end the lookup with 0.
  EXPECT_EQ(RadiusGetSubscriberInfo("10.3.0.3", out), 0);
  EXPECT_EQ(silent.received().size(), 2u);
}

TEST_F(MsisdnQueryTest, PrimaryByNameIsPassedOverAndTheDefaultIsTheLocalAccountingPort) {
  FakeServer secondary(Answering(Subscriber("4917000444")));
  SetServers("radius.example:1813", Local(secondary.port()));
  SubscriberInfo out;
  const uint32_t start = plat::TickMs();
  ASSERT_EQ(RadiusGetSubscriberInfo("10.3.0.4", out), 1);
  // Finishing under the first wait shows the name was skipped without sending to it or waiting for
  // it.
  EXPECT_LT(plat::TickMs() - start, static_cast<uint32_t>(kMsisdnQueryFirstWaitMs));  // no wait for the name
  EXPECT_EQ(out.MSISDN, "4917000444");

  FakeServer local(Answering(Subscriber("4917000555")));
  SetServers("", "", local.port());
  ASSERT_EQ(RadiusGetSubscriberInfo("10.3.0.5", out), 1);
  EXPECT_EQ(out.MSISDN, "4917000555");
}

}  // namespace
