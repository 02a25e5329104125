/*
 * Tests the gateway's handling of a WSP Connect: capability negotiation and the capabilities
 * echoed back, the encoding version level and the header it puts in the reply, headers kept with
 * the session, credentials and cookies kept out of the debug log, the default home page offer,
 * refusals on bad lengths and the connect delay at stop. Each test builds the Connect PDU with the
 * helpers below, wraps it in an Invoke carrying TID 0x0042 and hands it straight to
 * WSPProcessConnect without a transaction. The datagram the gateway sends back is then read from
 * the phone socket and compared byte for byte with the reply built by Reply(). The session made is
 * held in session_ and must be released before WapTest::TearDown, which checks that no session use
 * is left.
 */
#include "gateway/wap/wsp_connect.h"

#include <cstring>

#include "tests/wap/wap_test_env.h"

namespace {

// Encodes v as a uintvar, most significant group first, with the high bit set on every byte but
// the last. For 3000 the low group is 3000 & 0x7F = 0x38 and the next is 23 | 0x80 = 0x97, giving
// 0x97 0x38; 0 gives the single byte 0x00.
Bytes Uintvar(uint32_t v) {
  Bytes out;
  out.insert(out.begin(), static_cast<uint8_t>(v & 0x7F));
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The terminating zero byte is included, so Text("1.3") is four bytes.
Bytes Text(const char* s) { return Bytes(s, s + strlen(s) + 1); }

// A Connect PDU: type, version, the two lengths, capabilities, headers.
Bytes ConnectPdu(const Bytes& caps, const Bytes& headers) {
  // Both lengths are uintvars, so a block of 128 bytes or more takes a two-byte length.
  return Cat({{0x01, 0x10}, Uintvar(static_cast<uint32_t>(caps.size())),
              Uintvar(static_cast<uint32_t>(headers.size())), caps, headers});
}

class WspConnectTest : public WapTest {
 protected:
  // Serves a Connect carried in an Invoke with byte 0 invoke_byte0 and TID
  // 0x0042, without a transaction (the reply goes out once). The session is
  // kept in session_; an earlier one is given up first, as the dispatcher does.
  void Connect(const Bytes& wsp, uint8_t invoke_byte0 = 0x0A) {
    // Releasing the earlier handle gives its use back before the next Connect; otherwise the loops
    // below would leave uses held at teardown.
    session_.reset();
    WSPMarkSessionsStale(phone_ip(), phone_port());
    // Four bytes of WTP Invoke header come before the WSP PDU, which is why the PDU pointer below
    // starts at data + 4.
    WDPPacketPtr packet = Packet(Cat({{invoke_byte0, 0x00, 0x42, 0x12}, wsp}));
    WTPHeaderInfo header;
    WTPParseHeader(packet->data.data(), packet->data.size(), &header);
    // A null transaction means the reply goes out once, so Sent() in the tests sees exactly one
    // datagram.
    session_ = WSPProcessConnect(nullptr, packet.get(), &header, packet->data.data() + 4);
  }

  // The ConnectReply the phone must get for the session made.
  Bytes Reply(const Bytes& caps, const Bytes& headers, uint8_t first = 0x12) {
    // The third byte matches the low TID byte 0x42 of the Invoke. The session id is read back from
    // the session itself, because its value is chosen by the gateway.
    return Cat({{first, 0x80, 0x42, 0x02}, Uintvar(WSPGetSessionId(session_.get())),
                Uintvar(static_cast<uint32_t>(caps.size())), Uintvar(static_cast<uint32_t>(headers.size())), caps,
                headers});
  }

  std::string Other() {
    // Sized to the connect header work area so the getter can fill its whole output; the result is
    // read as a zero-terminated string.
    char out[kWSPConnectHeaderWorkArea];
    WSPGetOtherHeaders(session_.get(), out, sizeof out);
    return out;
  }

  void TearDown() override {
    // Must come before WapTest::TearDown, whose use-count check would fail while session_ still
    // holds the session.
    session_.reset();
    WapTest::TearDown();
  }

  WSPSessionHandle session_;
};

TEST_F(WspConnectTest, CapabilitiesAreNegotiatedAndEchoed) {
  // Each is a capability of length 3, its identifier byte, and the uintvar value: 0x97 0x38 is
  // 3000, and 0xA7 0x08 is 39 * 128 + 8 = 5000.
  const Bytes sdu3000 = {0x03, 0x80, 0x97, 0x38}, message5000 = {0x03, 0x88, 0xA7, 0x08};
  struct Case {
    const char* name;
    Bytes caps;
    Bytes echoed;
    uint32_t max_message;
  } cases[] = {
      {"none", {}, {}, 1500},
      {"client SDU size 0 is the window times 255", {0x02, 0x80, 0x00}, {0x02, 0x80, 0x00}, 765},
      {"client SDU size", sdu3000, sdu3000, 3000},
      {"client message size 0 is the largest message", {0x02, 0x88, 0x00}, {0x04, 0x88, 0xFF, 0x80, 0x00}, 2080768},
      {"message size before SDU size stays", Cat({message5000, sdu3000}), Cat({sdu3000, message5000}), 5000},
      {"message size after SDU size wins", Cat({sdu3000, message5000}), Cat({sdu3000, message5000}), 5000},
      {"method MOR above the setting", {0x02, 0x83, 0xFF}, {0x02, 0x83, 0x32}, 1500},
      {"method MOR below the setting", {0x02, 0x03, 0x01}, {0x02, 0x83, 0x01}, 1500},
      {"protocol options keep the high four bits", {0x02, 0x82, 0xF8}, {0x02, 0x82, 0xF0}, 1500},
      {"server sizes and push MOR are echoed in order",
       {0x02, 0x89, 0x64, 0x02, 0x84, 0x07, 0x02, 0x81, 0x64},
       {0x02, 0x81, 0x64, 0x02, 0x84, 0x07, 0x02, 0x89, 0x64}, 1500},
      {"other capabilities are not negotiated", {0x02, 0x85, 0x01, 0x03, 0x86, 0x01, 0x02, 0x02, 0xFF, 0x00}, {},
       1500},
      {"an empty capability is passed over", {0x00, 0x02, 0x83, 0x05}, {0x02, 0x83, 0x05}, 1500},
      {"a capability longer than the block ends the reading", {0x02, 0x83, 0x05, 0x09, 0x84, 0x01}, {0x02, 0x83, 0x05},
       1500},
      {"a size that is no uintvar is passed over", {0x02, 0x80, 0x80, 0x02, 0x83, 0x05}, {0x02, 0x83, 0x05}, 1500},
  };
  // Each case makes a new session and checks the echoed capability block together with the maximum
  // message size. For the message size 0 case the echo is 0xFF 0x80 0x00, which is 127 * 16384 =
  // 2080768. The MOR cases expect an identifier sent without its high bit to be echoed with it
  // set, and the value to be capped at 0x32.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(ConnectPdu(c.caps, {}));
    ASSERT_TRUE(session_);
    EXPECT_EQ(Sent(), std::vector<Bytes>{Reply(c.echoed, {})});
    EXPECT_EQ(WSPGetMaxMessageSize(session_.get()), c.max_message);
    EXPECT_EQ(WSPGetEncodingVersion(session_.get()), 1);
  }
  // The log records the values as the client sent them, before capping or masking.
  EXPECT_NE(DebugLog().find("Capability:  Method MOR = 255"), std::string::npos);
  EXPECT_NE(DebugLog().find("Capability:  Protocol options = 248"), std::string::npos);
  EXPECT_NE(DebugLog().find("Capability:  Client Message Size = 0"), std::string::npos);
}

TEST_F(WspConnectTest, InvokeWithoutSarGetsTheUnsegmentedResultHeader) {
  // Invoke first byte 0x0E instead of 0x0A; the reply's first byte must then be 0x16 instead of
  // 0x12, differing by the same bit.
  Connect(ConnectPdu({}, {}), 0x0E);
  EXPECT_EQ(Sent(), std::vector<Bytes>{Reply({}, {}, 0x16)});
}

TEST_F(WspConnectTest, EncodingVersionSetsTheLevelAndTheReplyHeader) {
  const Bytes app = Cat({Text("X-A"), Text("a"), Text("X-B"), Text("b")});
  struct Case {
    const char* name;
    Bytes headers;
    uint8_t level;
    Bytes reply_headers;
    std::string other;
  } cases[] = {
      {"short integer 1.3", {0xC3, 0x93}, 3, Cat({Text("Encoding-Version"), Text("1.3")}), "Encoding-Version: 1.3"},
      {"text 1.4.1", Cat({{0xC3}, Text("1.4.1")}), 4, Cat({Text("Encoding-Version"), Text("1.4")}),
       "Encoding-Version: 1.4.1"},
      {"text 10", Cat({{0xC3}, Text("10")}), 4, Cat({Text("Encoding-Version"), Text("1.4")}), "Encoding-Version: 10"},
      {"text 1", Cat({{0xC3}, Text("1")}), 1, {}, "Encoding-Version: 1"},
      {"application headers after the version", Cat({app, {0xC3, 0x92}}), 2,
       Cat({Text("Encoding-Version"), Text("1.2")}), "Encoding-Version: 1.2\r\nX-A: a\r\nX-B: b"},
      {"application headers alone", app, 1, {}, "X-A: a\r\nX-B: b"},
      {"none", {}, 1, {}, ""},
  };
  // The reply carries Encoding-Version only when the level is above 1, and only as major.minor:
  // text "1.4.1" is answered with "1.4". The Other() string keeps the header as sent, followed by
  // any application headers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(ConnectPdu({}, c.headers));
    EXPECT_EQ(Sent(), std::vector<Bytes>{Reply({}, c.reply_headers)});
    EXPECT_EQ(WSPGetEncodingVersion(session_.get()), c.level);
    EXPECT_EQ(Other(), c.other);
  }
}

TEST_F(WspConnectTest, EncodingLevelReadsTheLastVersionLineThatHasADigit) {
  const struct {
    const char* text;
    uint8_t level;
  } cases[] = {
      {"", 1},
      {"X-A: 1.4", 1},
      {"encoding-version:\t 2", 4},
      {"Encoding-Version: 0.9", 4},
      {"Encoding-Version: 1.2.7", 2},
      {"Encoding-Version: 1.1", 1},
      {"Encoding-Version: 1.", 1},
      {"Encoding-Version: 1.x", 1},
      {"Encoding-Version: 1x", 1},
      {"Encoding-Version: 12", 4},
      {"Encoding-Version: 1.3\r\nEncoding-Version: abc", 3},
      {"Encoding-Version: 1.4\r\nEncoding-Version: 1.2", 2},
      {"Encoding-Version:", 1},
  };
  // Per these cases, the header name may be in any case and may be followed by tabs. A major
  // version other than 1 gives level 4, as do "0.9" and "12". "1.x" gives the minor digit and a
  // missing or non-digit minor gives 1. A later line without a digit, as in "abc", does not
  // override an earlier one.
  for (const auto& c : cases) EXPECT_EQ(WSPEncodingLevelOf(c.text), c.level) << c.text;
}

TEST_F(WspConnectTest, ConnectHeadersAreKeptWithTheSessionAndCredentialsStayOutOfTheLog) {
  // Mixes well-known headers with application headers named authorization and cookie, so the log
  // check below covers both forms of credential and the session cookie.
  const Bytes headers = Cat({{0x80, 0x88},
                             {0xA9},
                             Text("Phone/1.0"),
                             {0xA1, 0x0B, 0x80},
                             Text("user"),
                             Text("pass"),
                             {0x83, 0x99},
                             Text("authorization"),
                             Text("Basic c2VjcmV0"),
                             Text("cookie"),
                             Text("sid=c2Vzc2lvbg")});
  Connect(ConnectPdu({}, headers));
  ASSERT_TRUE(session_);
  char out[kWSPConnectHeaderWorkArea];
  WSPGetAccept(session_.get(), out, sizeof out);
  EXPECT_STREQ(out, "Accept: text/vnd.wap.wml");
  WSPGetUserAgent(session_.get(), out, sizeof out);
  EXPECT_STREQ(out, "User-Agent: Phone/1.0");
  WSPGetProxyAuthorization(session_.get(), out, sizeof out);
  // The two text fields that follow the proxy-authorization bytes come back as one Basic
  // credential line.
  EXPECT_STREQ(out, "Proxy-Authorization: Basic dXNlcjpwYXNz");
  WSPGetAcceptLanguage(session_.get(), out, sizeof out);
  // No Accept-Language was sent, yet the getter must return a nonempty value, while Profile stays
  // empty.
  EXPECT_STRNE(out, "");
  WSPGetProfile(session_.get(), out, sizeof out);
  EXPECT_STREQ(out, "");
  const std::string log = DebugLog();
  // Header names may reach the log, but none of the encoded secret values may.
  EXPECT_NE(log.find("Proxy-Authorization: Basic"), std::string::npos);
  EXPECT_EQ(log.find("dXNlcjpwYXNz"), std::string::npos);
  // The same credentials under an application-header name: kept, not logged.
  EXPECT_NE(log.find("authorization: Basic"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
  // A cookie is a session secret: its name only.
  EXPECT_NE(log.find("\r\ncookie:"), std::string::npos);
  EXPECT_EQ(log.find("c2Vzc2lvbg"), std::string::npos);
}

// The home page header must follow any Encoding-Version header in the reply.
TEST_F(WspConnectTest, DefaultHomePageIsOfferedAfterTheVersion) {
  struct Case {
    const char* name;
    std::string home;
    Bytes headers;
    Bytes reply_headers;
  } cases[] = {
      {"home page", "http://home.example/", {},
       Cat({Text("x-up-proxy-home-page"), Text("http://home.example/")})},
      {"with a version", "http://home.example/", {0xC3, 0x93},
       Cat({Text("Encoding-Version"), Text("1.3"), Text("x-up-proxy-home-page"), Text("http://home.example/")})},
      // Headers longer than 127 bytes take a two-byte length; the bytes after it stay whole.
      {"long home page", "http://home.example/" + std::string(200, 'p'), {},
       Cat({Text("x-up-proxy-home-page"), Text(("http://home.example/" + std::string(200, 'p')).c_str())})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewaySettings s = *Settings();
    s.DefaultHomePage = c.home;
    PublishSettings(s);
    // The 200-byte case pushes the header block past 127 bytes, so the headers-length uintvar in
    // the reply is two bytes; Reply builds it through Uintvar as well.
    Connect(ConnectPdu({}, c.headers));
    const Bytes reply = Reply({}, c.reply_headers);
    EXPECT_EQ(Sent(), std::vector<Bytes>{reply});
  }
}

TEST_F(WspConnectTest, LengthErrorsAreRefusedWithoutASession) {
  struct Case {
    const char* name;
    Bytes wsp;
  } cases[] = {
      {"no version", {0x01}},
      {"no lengths", {0x01, 0x10}},
      {"lengths cut", {0x01, 0x10, 0x80}},
      {"capabilities past the end", {0x01, 0x10, 0x05, 0x00, 0x01}},
      {"headers past the end", {0x01, 0x10, 0x00, 0x03, 0xA9}},
      {"both together past the end", {0x01, 0x10, 0x02, 0x02, 0x02, 0x83, 0x05}},
      {"lengths that wrap when added", {0x01, 0x10, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00}},
  };
  // Every case must get the same four-byte reply carrying TID byte 0x42, and no session may remain
  // for the phone. In the wrap case the capabilities length 0x8F 0xFF 0xFF 0xFF 0x7F is
  // 0xFFFFFFFF, which plus a headers length of 1 wraps to 0 in 32 bits; this must still be
  // refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(c.wsp);
    EXPECT_FALSE(session_);
    EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x21, 0x80, 0x42, 0xE0})});
    EXPECT_FALSE(HasSession(phone_ip(), phone_port()));
  }
  EXPECT_NE(DebugLog().find("Debug:  Corrupt PDU - length error"), std::string::npos);
}

TEST_F(WspConnectTest, ConnectDelayEndsAtStop) {
  GatewaySettings s = *Settings();
  s.ConnectDelay = 600000;
  PublishSettings(s);
  // The stop flag is set before the Connect, so a 600000 ms delay has to end at once for the reply
  // to be read here.
  StopFlag.store(1);
  Connect(ConnectPdu({}, {}));
  EXPECT_EQ(Sent(), std::vector<Bytes>{Reply({}, {})});
}

}  // namespace
