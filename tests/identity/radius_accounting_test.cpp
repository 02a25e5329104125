/*
 * Drives the RADIUS accounting handler inside one process. Each test builds an Accounting-Request
 * with an Acct-Status-Type, signs it, hands it to RadiusProcessAcctPacket as if sent from a local
 * UDP peer and reads any answer there. A start records a subscriber keyed by Framed-IP-Address, an
 * interim update keeps the record and a stop removes it, while other statuses are only answered.
 * Further tests cover refused datagrams, attribute parsing, the forward table that copies requests
 * to other servers, an unwritable RADIUS log, and requests reaching the port of the other kind.
 */
#include "gateway/identity/radius_accounting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/stats.h"
#include "gateway/identity/radius_forward.h"
#include "gateway/identity/radius_log.h"
#include "gateway/identity/radius_server.h"
#include "tests/identity/identity_test_env.h"
#include "tests/identity/radius_test_util.h"

namespace {

using radius_test::Packet;
using radius_test::UdpPeer;

// Secret that SetUp publishes. A request signed with any other string fails validation while
// validation is on.
constexpr const char* kSecret = "s3cret";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping occurrences count: "aaa"
  // holds "aa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every test starts with validation on, user names not taken as MSISDN, an empty forward table and
// the three accounting counters at 0. The forward table is cleared again in TearDown so its
// targets are not used by the next test.
class RadiusAccountingTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    SetRadius(kSecret, true);
    ClearRadiusForwardTable();
    for (StatsWordIndex w : {RadiusAcctRequests, RadiusAcctBadSecret, RadiusActiveUsers}) StatsWord(w).store(0);
  }
  void TearDown() override {
    ClearRadiusForwardTable();
    IdentityEnvTest::TearDown();
  }

  static void SetRadius(const std::string& secret, bool validate, bool user_as_msisdn = false) {
    // Builds fresh settings instead of copying the published ones, so every field not set here
    // takes the RadiusSettings defaults.
    RadiusSettings r;
    r.RadiusSecret = secret;
    r.RadiusSecretValidate = validate ? 1 : 0;
    r.RadiusAllowUserNameAsMSISDN = user_as_msisdn ? 1 : 0;
    PublishRadiusSettings(r);
  }

  static Packet Request(uint32_t status, uint8_t id = 7) {
    Packet p(kRadiusAccountingRequest, id);
    // The status attribute comes first; callers append the rest and sign afterwards, because
    // signing must cover the finished packet.
    p.U32(kRadiusAttrAcctStatusType, status);
    return p;
  }

  // Hands the datagram to the accounting port's handler as if it came from
  // nas; the answer (if any) is already queued at nas when this returns.
  void Deliver(const std::vector<uint8_t>& bytes, const UdpPeer& from) {
    // Leaves any answer queued, so callers check it or its absence themselves. It can also name a
    // sender other than nas_, such as a forward target.
    RadiusProcessAcctPacket(server_.fd(), from.address(), bytes.data(), bytes.size());
  }
  std::vector<uint8_t> Exchange(const Packet& p) {
    Deliver(p.bytes(), nas_);
    return nas_.Receive();
  }

  static SubscriberInfo Lookup(const char* address) {
    SubscriberInfo info;
    // When no record exists, fails with the address named and returns info as it stood.
    EXPECT_EQ(RadiusCopySubscriber(Addr(address), info), 1) << address;
    return info;
  }

  UdpPeer server_;
  UdpPeer nas_;
};

TEST_F(RadiusAccountingTest, StartInterimAndStopDriveTheDirectory) {
  Packet start = Request(kAcctStatusStart, 11);
  start.Addr(kRadiusAttrFramedIpAddress, "10.1.2.3")
      .Attr(kRadiusAttrCallingStationId, "4917012345")
      .Attr(kRadiusAttrUserName, "alice")
      .Vsa3gpp(k3gppImsi, "262011234567890")
      .Vsa3gpp(k3gppSgsnMccMnc, "26201")
      .Vsa3gpp(k3gppSgsnAddress, std::string("\x0a\x00\x00\x01", 4))
      .Vsa3gpp(k3gppRatType, std::string("\x06", 1))
      .SignAccounting(kSecret);
  const std::vector<uint8_t> answer = Exchange(start);
  // An Accounting-Response with no Proxy-State to echo is the bare header.
  ASSERT_EQ(answer.size(), kRadiusHeaderSize);
  EXPECT_EQ(answer[0], kRadiusAccountingResponse);
  EXPECT_EQ(answer[1], 11);
  EXPECT_EQ(RadiusGet16(answer.data() + 2), kRadiusHeaderSize);
  EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, start.data() + 4, kSecret));

  SubscriberInfo info = Lookup("10.1.2.3");
  EXPECT_EQ(info.MSISDN, "4917012345");
  EXPECT_EQ(info.UserName, "alice");
  EXPECT_EQ(info.Imsi, "262011234567890");
  EXPECT_EQ(info.SgsnMccMnc, "26201");
  // The SGSN address arrives as four raw bytes and is stored in dotted form. The RAT type arrives
  // as one raw byte and is stored as decimal text.
  EXPECT_EQ(info.SgsnAddress, "10.0.0.1");
  EXPECT_EQ(info.RatType, "6");
  EXPECT_EQ(StatsWord(RadiusActiveUsers).load(), 1u);
  EXPECT_EQ(CountDebug("Acct-status-type : 1 Connect"), 1u);
  EXPECT_EQ(CountDebug("3GPP-RAT-TYPE:  6"), 1u);

  Packet interim = Request(kAcctStatusInterimUpdate, 12);
  interim.Addr(kRadiusAttrFramedIpAddress, "10.1.2.3").Attr(kRadiusAttrCallingStationId, "4917012345").SignAccounting(kSecret);
  // The interim update carries no IMSI, and the earlier IMSI stays in the record.
  ASSERT_EQ(Exchange(interim).size(), kRadiusHeaderSize);
  EXPECT_EQ(Lookup("10.1.2.3").Imsi, "262011234567890");

  Packet stop = Request(kAcctStatusStop, 13);
  // The stop carries only the Framed-IP, which is enough to find and remove the record.
  stop.Addr(kRadiusAttrFramedIpAddress, "10.1.2.3").SignAccounting(kSecret);
  ASSERT_EQ(Exchange(stop).size(), kRadiusHeaderSize);
  SubscriberInfo gone;
  EXPECT_EQ(RadiusCopySubscriber(Addr("10.1.2.3"), gone), 0);
  EXPECT_EQ(StatsWord(RadiusActiveUsers).load(), 0u);
  // All three requests are counted, whatever their status.
  EXPECT_EQ(StatsWord(RadiusAcctRequests).load(), 3u);
}

TEST_F(RadiusAccountingTest, RefusedRequestsGetNoAnswerAndChangeNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t bad_secret;
  };
  Packet good = Request(kAcctStatusStart);
  good.Addr(kRadiusAttrFramedIpAddress, "10.9.9.9").Attr(kRadiusAttrCallingStationId, "491").SignAccounting(kSecret);
  Packet wrong = good;
  wrong.SignAccounting("not-the-secret");
  std::vector<uint8_t> truncated = good.bytes();
  truncated.resize(truncated.size() - 2);  // length field now exceeds what came
  Packet short_field = good;
  // The length field is changed before signing, so only the size check can refuse this packet.
  short_field.SetLengthField(19).SignAccounting(kSecret);
  // 12 bytes are shorter than a header.
  std::vector<uint8_t> header_cut(good.bytes().begin(), good.bytes().begin() + 12);
  Packet mac = Request(kAcctStatusStart);
  // The Message-Authenticator holds arbitrary bytes under a correct accounting signature, so only
  // its own check can fail.
  mac.Addr(kRadiusAttrFramedIpAddress, "10.9.9.9").Attr(kRadiusAttrMessageAuthenticator, std::string(16, 'x')).SignAccounting(kSecret);

  const Case cases[] = {
      {"wrong secret", wrong.bytes(), 1},
      {"length field beyond the datagram", truncated, 0},
      {"length field below a header", short_field.bytes(), 0},
      {"shorter than a header", header_cut, 0},
      {"bad Message-Authenticator", mac.bytes(), 1},
  };
  for (const Case& c : cases) {
    // The counter is reset for each case, so the expected count belongs to that datagram alone: 1
    // for signature failures, 0 for size failures.
    StatsWord(RadiusAcctBadSecret).store(0);
    Deliver(c.bytes, nas_);
    EXPECT_TRUE(nas_.Receive().empty()) << c.name;
    EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), c.bad_secret) << c.name;
  }
  SubscriberInfo info;
  EXPECT_EQ(RadiusCopySubscriber(Addr("10.9.9.9"), info), 0);
  EXPECT_EQ(StatsWord(RadiusAcctRequests).load(), 0u);
  // Only the wrong secret logs this line. The bad Message-Authenticator is counted as a bad secret
  // without it.
  EXPECT_EQ(CountDebug("Invalid shared secret for Radius accounting packet"), 1u);
  EXPECT_EQ(CountDebug("Invalid length for Radius accounting or access-request packet"), 3u);
}

TEST_F(RadiusAccountingTest, WithValidationOffAWrongAuthenticatorCountsAsGood) {
  // With validation off the request is processed, and the answer is still signed with the
  // configured secret rather than the one the NAS used.
  SetRadius(kSecret, false);
  Packet p = Request(kAcctStatusStart);
  p.Addr(kRadiusAttrFramedIpAddress, "10.1.1.1").Attr(kRadiusAttrCallingStationId, "4930").SignAccounting("wrong");
  const std::vector<uint8_t> answer = Exchange(p);
  ASSERT_EQ(answer.size(), kRadiusHeaderSize);
  EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, p.data() + 4, kSecret));
  EXPECT_EQ(StatsWord(RadiusAcctRequests).load(), 1u);
  EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), 0u);
  EXPECT_EQ(Lookup("10.1.1.1").MSISDN, "4930");
}

TEST_F(RadiusAccountingTest, ProxyStateIsEchoedAndSigned) {
  Packet p = Request(kAcctStatusAccountingOn, 40);
  p.Attr(kRadiusAttrProxyState, "hop-1").Attr(kRadiusAttrProxyState, "hop-2").SignAccounting(kSecret);
  const std::vector<uint8_t> answer = Exchange(p);
  // Two Proxy-State attributes arrive, but the answer carries exactly one: the second value, in 7
  // bytes counted by the length field.
  ASSERT_EQ(answer.size(), kRadiusHeaderSize + 7);
  EXPECT_EQ(RadiusGet16(answer.data() + 2), answer.size());
  EXPECT_EQ(std::string(answer.begin() + 20, answer.end()), std::string("\x21\x07hop-2", 7));
  EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, p.data() + 4, kSecret));
}

TEST_F(RadiusAccountingTest, AttributesAreReadAsTheNasSentThem) {
  // Parses a packet directly, without a handler, so no directory, counter or answer is involved.
  auto read = [](const Packet& p) {
    RadiusAcctAttributes a;
    RadiusReadAcctAttributes(p.data(), p.size(), a);
    return a;
  };
  // A vendor attribute with two 3GPP sub-attributes is skipped whole.
  {
    std::string two = Packet::Be32(10415) + std::string("\x01\x05" "262" "\x15\x03\x06", 8);
    Packet p = Request(kAcctStatusStart);
    p.Attr(kRadiusAttrVendorSpecific, two);
    const RadiusAcctAttributes a = read(p);
    EXPECT_STREQ(a.imsi, "");
    EXPECT_STREQ(a.rat_type, "");
  }
  // Another vendor's attribute, and types above 40, change nothing.
  {
    Packet p = Request(kAcctStatusStart);
    p.Attr(kRadiusAttrVendorSpecific, Packet::Be32(9) + std::string("\x01\x05" "262", 5))
        .Attr(44, "session-id")
        .Attr(kRadiusAttrUserName, "bob");
    const RadiusAcctAttributes a = read(p);
    EXPECT_STREQ(a.imsi, "");
    // Parsing continues past the unknown attributes, so the later User-Name is still read.
    EXPECT_STREQ(a.user_name, "bob");
  }
  // Control bytes end the texts; a later attribute replaces an earlier one.
  {
    Packet p = Request(kAcctStatusStart);
    p.Attr(kRadiusAttrCallingStationId, "111")
        .Attr(kRadiusAttrCallingStationId, std::string("4917\r\nX-MSISDN: 1", 18))
        .Attr(kRadiusAttrUserName, std::string("eve\0admin", 9))
        .Vsa3gpp(k3gppImsi, "2620\n1")
        .U32(kRadiusAttrNasPort, 7)
        .Addr(kRadiusAttrNasIpAddress, "192.0.2.1")
        .Attr(kRadiusAttrFramedIpAddress, "bad");  // not 4 bytes: no address
    const RadiusAcctAttributes a = read(p);
    EXPECT_STREQ(a.calling_station_id, "4917");
    EXPECT_STREQ(a.user_name, "eve");
    EXPECT_STREQ(a.imsi, "2620");
    EXPECT_EQ(a.nas_port, 7u);
    EXPECT_STREQ(a.nas_ip, "192.0.2.1");
    // A Framed-IP-Address that is not 4 bytes leaves framed_ip empty rather than taking its text.
    EXPECT_STREQ(a.framed_ip, "");
    EXPECT_EQ(a.status, kAcctStatusStart);
  }
}

TEST_F(RadiusAccountingTest, AllDigitUserNameStandsInForTheCallingStation) {
  struct Case {
    bool allow;
    const char* user;
    const char* msisdn;
  } cases[] = {{true, "4917099", "4917099"}, {true, "49170x", ""}, {false, "4917099", ""}};
  for (const Case& c : cases) {
    SetRadius(kSecret, true, c.allow);
    Packet p = Request(kAcctStatusStart);
    // Every round uses the same address, and each start replaces the record. Lookup therefore sees
    // this round's user, and an earlier MSISDN does not survive.
    p.Addr(kRadiusAttrFramedIpAddress, "10.2.2.2").Attr(kRadiusAttrUserName, c.user).SignAccounting(kSecret);
    ASSERT_EQ(Exchange(p).size(), kRadiusHeaderSize);
    const SubscriberInfo info = Lookup("10.2.2.2");
    EXPECT_EQ(info.MSISDN, c.msisdn) << c.user << " allow=" << c.allow;
    EXPECT_EQ(info.UserName, c.user);
  }
}

TEST_F(RadiusAccountingTest, OtherStatusesAreAnsweredWithoutDirectoryChanges) {
  // Accounting-On, Accounting-Off and the unknown status 9 are each answered, but none records the
  // Framed-IP it carries.
  for (uint32_t status : {kAcctStatusAccountingOn, kAcctStatusAccountingOff, 9u}) {
    Packet p = Request(status);
    p.Addr(kRadiusAttrFramedIpAddress, "10.3.3.3").Attr(kRadiusAttrCallingStationId, "4912").SignAccounting(kSecret);
    EXPECT_EQ(Exchange(p).size(), kRadiusHeaderSize) << status;
  }
  SubscriberInfo info;
  EXPECT_EQ(RadiusCopySubscriber(Addr("10.3.3.3"), info), 0);
  // The unknown status is logged with its number.
  EXPECT_EQ(CountDebug("Acct-status-type : 9 "), 1u);

  struct Name {
    uint32_t status;
    const char* event;
  } names[] = {{1, "Accounting-Connect"}, {2, "Accounting-Disconnect"}, {3, "Accounting-Update"},
               {7, "Accounting-On"},     {8, "Accounting-Off"},        {9, "Accounting-Unknown (9)"}};
  for (const Name& n : names) {
    char event[40];
    // The name is written into a caller buffer; 40 bytes hold every name tested, including the
    // number of an unknown status.
    RadiusAcctEventName(n.status, event, sizeof event);
    EXPECT_STREQ(event, n.event);
  }
}

TEST_F(RadiusAccountingTest, RequestsAreForwardedUnchangedToTargetsBeforeTheFirstEmptyOne) {
  UdpPeer first, second, after_gap;
  // Keys are read from 1 upward and stop at the first missing one, so RadiusForward5, behind the
  // gap at 4, is never used. The target equal to the sender gets no copy.
  const std::string ini = "[TOLVA]\r\nRadiusForward1=127.0.0.1:" + std::to_string(first.port()) +
                          "\r\nRadiusForward2=127.0.0.1:" + std::to_string(nas_.port()) +  // the sender itself
                          "\r\nRadiusForward3=127.0.0.1:" + std::to_string(second.port()) +
                          "\r\nRadiusForward5=127.0.0.1:" + std::to_string(after_gap.port()) + "\r\n";
  plat::IniFile parsed;
  parsed.LoadText(ini);
  SetRadiusForwardTable(ReadRadiusForwardTable(parsed));

  Packet p = Request(kAcctStatusStart, 77);
  p.Addr(kRadiusAttrFramedIpAddress, "10.4.4.4").Attr(kRadiusAttrCallingStationId, "4999").SignAccounting(kSecret);
  std::vector<uint8_t> datagram = p.bytes();
  datagram.push_back(0xEE);  // bytes past the length field are not forwarded
  Deliver(datagram, nas_);

  const std::vector<uint8_t> answer = nas_.Receive();
  ASSERT_EQ(answer.size(), kRadiusHeaderSize);
  EXPECT_TRUE(nas_.Receive().empty()) << "the sender got a forwarded copy";
  sockaddr_in from{};
  // The copy equals the signed packet as the NAS built it, not the longer datagram.
  EXPECT_EQ(first.Receive(0, &from), p.bytes());
  EXPECT_EQ(ntohs(from.sin_port), server_.port());  // sent from the request's socket
  EXPECT_EQ(second.Receive(), p.bytes());
  // The target after the gap receives nothing.
  EXPECT_TRUE(after_gap.Receive().empty());
  EXPECT_EQ(CountDebug("Forwarding Radius Packet to 127.0.0.1:" + std::to_string(first.port())), 1u);

  // A refused request is not forwarded.
  Packet wrong = Request(kAcctStatusStart, 78);
  wrong.SignAccounting("other");
  // Refused for its wrong signature, so no target receives it.
  Deliver(wrong.bytes(), nas_);
  EXPECT_TRUE(first.Receive().empty());

  // The targets' answers come back to the accounting port and are dropped.
  Packet response(kRadiusAccountingResponse, 77);
  // A datagram from a configured target is logged as a forward answer and gets nothing back.
  Deliver(response.bytes(), first);
  EXPECT_TRUE(first.Receive().empty());
  EXPECT_EQ(CountDebug("Received Accounting Response from Radius Forward"), 1u);
}

// A start, update or stop whose RADIUS log line cannot be written (here the
// day's log name is taken by a directory) gets no answer, so that the NAS
// sends it again, but is still forwarded; an Accounting-On changes no
// subscriber and is answered. The failure is reported once, and its end.
TEST_F(RadiusAccountingTest, RequestsWhoseLogLineIsNotWrittenAreNotAnswered) {
  UdpPeer target;
  plat::IniFile parsed;
  parsed.LoadText("[TOLVA]\r\nRadiusForward1=127.0.0.1:" + std::to_string(target.port()) + "\r\n");
  SetRadiusForwardTable(ReadRadiusForwardTable(parsed));
  // The log is closed first, so the directory created below is what the next log write meets.
  CloseRadiusLog();
  const plat::LocalTime now = plat::LocalNow();
  const std::string log_name = RadiusLogFileName(now.year, now.month, now.day);
  char error_log[32];
  // The error log is named by the same date and is rebuilt here so it can be read back.
  snprintf(error_log, sizeof error_log, "ERROR-%04d%02d%02d.LOG", now.year, now.month, now.day);
  ASSERT_TRUE(std::filesystem::create_directory(Path(log_name)));
  // The counter is not reset in SetUp, so only its difference is checked.
  const uint64_t before = RadiusAcctUnrecordedCount();

  uint8_t id = 30;
  for (uint32_t status : {kAcctStatusStart, kAcctStatusInterimUpdate, kAcctStatusStop}) {
    Packet p = Request(status, ++id);
    p.Addr(kRadiusAttrFramedIpAddress, "10.9.9.9").Attr(kRadiusAttrCallingStationId, "4999").SignAccounting(kSecret);
    Deliver(p.bytes(), nas_);
    EXPECT_TRUE(nas_.Receive().empty()) << "answered status " << status;
    EXPECT_EQ(target.Receive(), p.bytes()) << "not forwarded: status " << status;
  }
  Packet on = Request(kAcctStatusAccountingOn, ++id);
  on.SignAccounting(kSecret);
  EXPECT_EQ(Exchange(on).size(), kRadiusHeaderSize);
  // Drains the Accounting-On copy so later receives at the target start empty.
  target.Receive();
  // Three unanswered requests; the Accounting-On is not counted among them.
  EXPECT_EQ(RadiusAcctUnrecordedCount() - before, 3u);
  const std::string reported = "RADIUS log not written: " + Path(log_name) +
                               ": Is a directory; accounting requests are not being answered";
  // Three failed writes produce a single report.
  EXPECT_EQ(Occurrences(Read(error_log), reported), 1u) << Read(error_log);

  // Writable again: answered, and the end of the failure is reported.
  std::filesystem::remove(Path(log_name));
  Packet start = Request(kAcctStatusStart, ++id);
  start.Addr(kRadiusAttrFramedIpAddress, "10.9.9.9").Attr(kRadiusAttrCallingStationId, "4999").SignAccounting(kSecret);
  EXPECT_EQ(Exchange(start).size(), kRadiusHeaderSize);
  // The recovery line carries the number of requests missed meanwhile and appears once.
  EXPECT_EQ(Occurrences(Read(error_log), "RADIUS log written again; 3 accounting requests were not answered meanwhile"), 1u)
      << Read(error_log);
  EXPECT_EQ(Lines(log_name).size(), 1u);  // the last start (the Accounting-On line was lost)
  CloseRadiusLog();
}

TEST_F(RadiusAccountingTest, ARequestOnTheOtherPortIsPassedToItsHandler) {
  // Each handler writes its received line before it passes a request of the
  // other kind on, and the handler it reaches writes its own.
  Packet acct = Request(kAcctStatusStart, 90);
  acct.Addr(kRadiusAttrFramedIpAddress, "10.6.6.6").Attr(kRadiusAttrCallingStationId, "4966").SignAccounting(kSecret);
  const Packet access(kRadiusAccessRequest, 91);
  struct Case {
    const char* name;
    const Packet& packet;
    void (*handler)(int, const sockaddr_in&, const uint8_t*, size_t);
  } cases[] = {{"Accounting-Request on the authentication port", acct, RadiusProcessAuthPacket},
               {"Access-Request on the accounting port", access, RadiusProcessAcctPacket}};
  for (const Case& c : cases) {
    // Cleared for each case, so each count of 1 belongs to this handler call.
    ClearDebugLog();
    c.handler(server_.fd(), nas_.address(), c.packet.data(), c.packet.size());
    const std::string from = std::to_string(c.packet.size()) + " bytes from 127.0.0.1:" + std::to_string(nas_.port());
    EXPECT_EQ(CountDebug("Radius Authentication:  Received " + from), 1u) << c.name;
    EXPECT_EQ(CountDebug("Radius Accounting:  Received " + from), 1u) << c.name;
  }
  EXPECT_EQ(nas_.Receive().size(), kRadiusHeaderSize);  // the Accounting-Response
  // The accounting request, received first by the authentication handler, still made its record.
  EXPECT_EQ(Lookup("10.6.6.6").MSISDN, "4966");
}

TEST_F(RadiusAccountingTest, FirstForwardKeyEmptyForwardsNothing) {
  UdpPeer target;
  plat::IniFile parsed;
  // Only RadiusForward2 is given and key 1 is missing, so the table holds no target.
  parsed.LoadText("[TOLVA]\r\nRadiusForward2=127.0.0.1:" + std::to_string(target.port()) + "\r\n");
  SetRadiusForwardTable(ReadRadiusForwardTable(parsed));
  Packet p = Request(kAcctStatusStart);
  p.SignAccounting(kSecret);
  EXPECT_EQ(Exchange(p).size(), kRadiusHeaderSize);
  EXPECT_TRUE(target.Receive().empty());
  // Without a first target an Accounting-Response is an unsupported code.
  Packet response(kRadiusAccountingResponse, 1);
  Deliver(response.bytes(), nas_);
  // The Accounting-Response, delivered to the accounting port with no forward target configured,
  // is logged in the authentication handler's wording.
  EXPECT_EQ(CountDebug("Invalid Signature for Radius authentication packet"), 1u);
}

}  // namespace
