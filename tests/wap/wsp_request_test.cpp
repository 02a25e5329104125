// Outgoing request of a WSP method: Accept matching and merging, the UTF-8
// flag, the header lines from the request and the Connect (fall-backs,
// identity headers dropped, the phone's own cookies), and the request text in
// order for direct and upstream fetches, with the identity of include-list
// hosts, and the bound that keeps the gateway's own lines whole.
#include "gateway/wap/wsp_request.h"

#include <cstring>

#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_settings.h"
#include "tests/wap/wap_test_env.h"

namespace {

// Null-terminated text, as WSP text strings are encoded in header values.
Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// Joins byte strings in order into one buffer.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An application header in text form.
Bytes App(const std::string& name, const std::string& value) { return Cat({Text(name), Text(value)}); }

// Matching ignores case. The third argument decides whether * in the entry counts as a wildcard.
// Parameters such as ;q=0.5 are compared as plain text, so text/html;q=0.5 only matches itself.
TEST(AcceptMatching, TypesAndLists) {
  struct Case {
    const char* entry;
    const char* type;
    int wildcard;
    int match;
  } cases[] = {
      {"text/html", "TEXT/HTML", 0, 1},      {"text/html", "text/plain", 1, 0},
      {"text/*", "text/plain", 1, 1},        {"text/*", "text/plain", 0, 0},
      {"*/*", "image/gif", 1, 1},            {"image", "image", 0, 1},
      {"image", "image/gif", 1, 0},          {"text/html;q=0.5", "text/html", 1, 0},
      {"text/html;q=0.5", "text/html;q=0.5", 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptTypeMatch(c.entry, c.type, c.wildcard), c.match) << c.entry << " " << c.type;
  EXPECT_EQ(AcceptListMatch("Accept: text/html,  image/*", "image/png", 1), 1);
  EXPECT_EQ(AcceptListMatch("Accept: text/html,  image/*", "image/png", 0), 0);
  EXPECT_EQ(AcceptListMatch("text/html, image/gif", "image/gif", 0), 1);
}

TEST(AcceptMatching, MergeAppendsWhatIsNotCovered) {
  std::string line = kWSPBaseAccept;
  AcceptListMerge(line, "Accept: text/html");
  AcceptListMerge(line, "Accept: text/vnd.wap.wml, image/gif");
  AcceptListMerge(line, "*/*");
  AcceptListMerge(line, "Accept: image/png, text/html");  // covered by */* now
  EXPECT_EQ(line, std::string(kWSPBaseAccept) + ", text/html, image/gif, */*");
  std::string empty;
  // An empty line gets the Accept: prefix, and the empty entry between the commas is dropped.
  AcceptListMerge(empty, "a/b, , c/d");
  EXPECT_EQ(empty, "Accept: a/b, c/d");
}

// UTF-8 named in either the request or the Connect, spelled utf-8 or utf8 in any case, gives 1.
// Any other named charset gives 0. When neither names a charset, the assume flag decides.
TEST(Utf8Flag, Table) {
  struct Case {
    bool assume;
    const char* request;
    const char* connect;
    int flag;
  } cases[] = {
      {true, "Accept-charset: UTF-8", "", 1},
      {true, "Accept-charset: iso-8859-1", "Accept-charset: utf8", 1},
      {true, "Accept-charset: iso-8859-1", "", 0},
      {true, "Accept-charset: iso-8859-1", "Accept-charset: us-ascii", 0},
      {true, "", "", 1},
      {true, "", "Accept-charset: utf-8", 1},
      {true, "", "Accept-charset: us-ascii", 0},
      {false, "Accept-charset: utf-8", "", 1},
      {false, "", "Accept-charset: Utf-8", 1},
      {false, "Accept-charset: iso-8859-1", "", 0},
      {false, "", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WSPUtf8Flag(c.assume, c.request, c.connect), c.flag) << c.assume << " " << c.request << " | " << c.connect;
}

class WspRequestTest : public WapTest {
 protected:
  // The packet bytes are the same Invoke header the method fixture uses. The request points at the
  // session and the packet, which the fixture keeps alive.
  void SetUp() override {
    WapTest::SetUp();
    session_ = WSPAllocSessionHandle(phone_ip(), phone_port());
    packet_ = Packet({0x0A, 0x00, 0x01, 0x12});
    request_.session = session_.get();
    request_.packet = packet_.get();
  }
  // The RADIUS settings and the domain lists that some tests publish are reset here, so that they
  // do not carry over into later tests.
  void TearDown() override {
    session_.reset();
    PublishRadiusSettings(RadiusSettings{});
    FreeDomainLists();
    WapTest::TearDown();
  }

  // Copies the published settings, applies the change and publishes the result. It hides the
  // global Settings, which is why ::Settings is needed.
  void Settings(const std::function<void(GatewaySettings&)>& change) {
    GatewaySettings s = *::Settings();
    change(s);
    PublishSettings(s);
  }

  // headers_ keeps the bytes alive, because the request only stores begin and end pointers into
  // them.
  void BuildLines(const Bytes& headers) {
    headers_ = headers;
    request_.headers = headers_.data();
    request_.headers_end = headers_.data() + headers_.size();
    WSPBuildHeaderLines(request_);
  }

  // A GET of http://host:port/path with the given header lines.
  std::string Request(bool upstream = false, const WSPRequestIdentity& id = {}) {
    return WSPBuildRequest(request_, id, upstream);
  }

  std::string Phone() const {
    return "127.0.0.1:" + std::to_string(ntohs(phone_port()));
  }

  WSPSessionHandle session_;
  WDPPacketPtr packet_;
  WSPMethodRequest request_;
  Bytes headers_;
};

// The Connect gives default values. The request's Accept-language replaces the Connect's de, and
// its Accept entries are merged. The IMSI from the Connect and the SGSN address from the request
// are identity headers, so neither appears. 0x80, 0x83 and 0xA4 are the binary Accept,
// Accept-Language and Referer fields.
TEST_F(WspRequestTest, HeaderLinesFromRequestAndConnect) {
  WSPSetAccept(session_.get(), "Accept: text/html");
  WSPSetAcceptLanguage(session_.get(), "Accept-language: de");
  WSPSetUserAgent(session_.get(), "User-Agent: ConnectPhone/1");
  WSPSetProfile(session_.get(), "Profile: http://connect/profile");
  WSPSetOtherHeaders(session_.get(), "Encoding-Version: 1.3\r\nX-Connect: yes\r\nX-WAP-3GPP-IMSI: 999");
  Settings([](GatewaySettings& s) { s.AcceptAllMimeTypes = 1; });
  BuildLines(Cat({{0x80}, Text("image/gif"), {0x83}, Text("en"), {0xA4}, Text("http://ref/"),
                  App("X-Phone", "1"), App("x-wap-3gpp-sgsn-address", "10.0.0.1")}));
  EXPECT_EQ(request_.header_lines,
            std::string(kWSPBaseAccept) + ", text/html, image/gif, */*\r\n"
            "Accept-language: en\r\n"
            "Profile: http://connect/profile\r\n"
            "User-Agent: ConnectPhone/1\r\n"
            "Referer: http://ref/\r\n"
            "Encoding-Version: 1.3\r\n"
            "X-Connect: yes\r\n"
            "X-Phone: 1\r\n");
  EXPECT_EQ(request_.user_agent, "ConnectPhone/1");
  EXPECT_EQ(request_.referer, "http://ref/");
  EXPECT_FALSE(request_.own_cookies);
  EXPECT_EQ(request_.utf8, 1);  // no charset named anywhere: AssumeBrowserUtf8Support decides
}

TEST_F(WspRequestTest, MsisdnHeaderNamesAndOwnCookies) {
  // The name list has blanks around it and is matched without regard to case, so both
  // X-Operator-Number and X-Up-Calling-Line-ID are dropped.
  Settings([](GatewaySettings& s) { s.MSISDNHeader = " X-Operator-Number , X-Up-Calling-Line-Id"; });
  BuildLines(Cat({App("X-Operator-Number", "123"), App("X-Up-Calling-Line-ID", "456"), App("Cookie", "a=1"),
                  App("X-Other", "ok")}));
  EXPECT_EQ(request_.header_lines, std::string(kWSPBaseAccept) + "\r\nCookie: a=1\r\nX-Other: ok\r\n");
  // A Cookie sent by the phone is passed on and sets own_cookies.
  EXPECT_TRUE(request_.own_cookies);
}

TEST_F(WspRequestTest, DirectGetInOrder) {
  request_.host = "example.com";
  request_.port = 8080;
  // The path is percent-encoded: a space becomes %20 and CR and LF become %0D%0A. The embedded X:
  // y therefore stays on the request line and does not become a header.
  request_.path = "/a b\r\nX: y";
  request_.header_lines = "Accept: */*\r\nUser-Agent: P\r\n";
  WSPSetMaxMessageSize(session_.get(), 3000);
  // In a direct fetch the request line has only the path and the Host carries the port. The
  // gateway lines come before and after the phone's lines.
  EXPECT_EQ(Request(),
            "GET /a%20b%0D%0AX:%20y HTTP/1.0\r\n"
            "x-up-devcap-max-pdu: 3000\r\n"
            "Connection: close\r\n"
            "Host: example.com:8080\r\n"
            "Via: Vek.WAP Proxy v2016.01.19\r\n"
            "Accept: */*\r\n"
            "User-Agent: P\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "X-WAP-Client-IP: " + Phone() + "\r\n"
            "\r\n");
}

TEST_F(WspRequestTest, UpstreamPostWithUrlCredentials) {
  // UseHttp11 changes the version. SupportURLAuth turns the URL user and password into an
  // Authorization line. The configured Proxy-Authorization line comes first because the request
  // goes upstream.
  Settings([](GatewaySettings& s) {
    s.UseHttp11 = 1;
    s.SupportURLAuth = 1;
    s.UpstreamProxyAuthorization = "Proxy-Authorization: Basic dTpw";
  });
  request_.type = kWSPMethodPost;
  request_.method = "POST";
  request_.host = "example.com";
  request_.port = 80;
  request_.path = "/form";
  request_.user = "bob";
  request_.password = "pw";
  request_.body_length = 7;
  request_.post_content_type = "application/x-www-form-urlencoded";
  const std::string text = Request(true);
  // Upstream, the request line carries the absolute URI with its port, while Host leaves out :80.
  // Content-Length and Content-Type come last for the POST.
  EXPECT_EQ(text,
            "POST http://example.com:80/form HTTP/1.1\r\n"
            "Proxy-Authorization: Basic dTpw\r\n"
            "Connection: close\r\n"
            "Host: example.com\r\n"
            "Authorization: Basic Ym9iOnB3\r\n"
            "Via: Vek.WAP Proxy v2016.01.19\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "X-WAP-Client-IP: " + Phone() + "\r\n"
            "Content-Length: 7\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "\r\n");
  // The log copy removes both credential values but keeps the header names.
  const std::string logged = WSPRequestForLog(text);
  EXPECT_EQ(logged.find("dTpw"), std::string::npos);
  EXPECT_EQ(logged.find("Ym9i"), std::string::npos);
  EXPECT_NE(logged.find("Proxy-Authorization: Basic\r\n"), std::string::npos);
  EXPECT_NE(logged.find("Authorization: Basic\r\n"), std::string::npos);
  // A cookie header loses its value in the log copy and its name is written as Cookie:.
  EXPECT_EQ(WSPRequestForLog("GET / HTTP/1.1\r\ncookie: sid=s3cret\r\nHost: h\r\n\r\n"),
            "GET / HTTP/1.1\r\nCookie:\r\nHost: h\r\n\r\n");
}

TEST_F(WspRequestTest, IdentityOfIncludeListHosts) {
  Settings([](GatewaySettings& s) {
    s.MsisdnCookieHeaders = 1;
    s.MSISDNHeader = "X-Nr, X-Line";
  });
  request_.host = "h.example";
  request_.port = 443;
  request_.https = true;
  request_.path = "/";
  WSPRequestIdentity id;
  id.include_msisdn = true;
  id.subscriber.MSISDN = "4917012345";
  id.subscriber.Imsi = "262011234567890";
  id.subscriber.RatType = "6";
  // The CR LF inside the SGSN address must keep it out of the text entirely. The expected request
  // has no line for it.
  id.subscriber.SgsnAddress = "10.0.0.1\r\nEvil: 1";  // never reaches the request
  id.include_hhe = true;
  // The HHE text is split into lines. The blank line and the line holding a control byte are
  // dropped, and X-HHE and X-HHE2 remain.
  id.subscriber.HHEText = "X-HHE: a\r\n\r\nX-Bad: \x01\r\nX-HHE2: b";
  const std::string text = Request(false, id);
  sockaddr_in local{};
  socklen_t n = sizeof local;
  // The X-WAP-Proxy-IP line uses the local port of the gateway's socket, which is only known at
  // run time.
  getsockname(gateway_->fd(), reinterpret_cast<sockaddr*>(&local), &n);
  // Each configured MSISDN header name gets its own line. The identity cookie joins MSISDN and
  // IMSI, and the proxy-IP line comes last.
  EXPECT_EQ(text,
            "GET / HTTP/1.0\r\n"
            "X-Network-info: CSD, 4917012345,unsecured\r\n"
            "Connection: close\r\n"
            "Host: h.example\r\n"
            "Via: Vek.WAP Proxy v2016.01.19\r\n"
            "X-Nr: 4917012345\r\n"
            "X-Line: 4917012345\r\n"
            "X-WAP-3GPP-RAT-TYPE: 6\r\n"
            "X-WAP-3GPP-IMSI: 262011234567890\r\n"
            "Cookie: User-Identity-Forward-MSISDN=4917012345;User-Identity-Forward-IMSI=262011234567890\r\n"
            "X-HHE: a\r\n"
            "X-HHE2: b\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "X-WAP-Client-IP: " + Phone() + "\r\n"
            "X-WAP-Proxy-IP: 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\r\n"
            "\r\n");
  // With no MSISDN, the network-info line carries UDP and the phone's address instead, and the
  // MSISDN header lines are left out.
  id.subscriber.MSISDN.clear();
  const std::string without = Request(false, id);
  EXPECT_NE(without.find("X-Network-Info: UDP, 127.0.0.1,unsecured\r\n"), std::string::npos);
  EXPECT_EQ(without.find("X-Nr"), std::string::npos);
}

TEST_F(WspRequestTest, IdentityFlagsFromTheHostLists) {
  RadiusSettings radius;
  radius.IncludeMSISDN = 1;
  // IncludeMSISDN in the published RADIUS settings enables the include list that is loaded next.
  PublishRadiusSettings(radius);
  plat::IniFile ini;
  ini.LoadText("[TOLVA]\r\nIncludeMSISDNForDomain1=operator.example\r\n");
  RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
  // A subdomain of a listed domain matches the list, and an unrelated host does not.
  request_.host = "shop.operator.example";
  EXPECT_TRUE(WSPGetRequestIdentity(request_).include_msisdn);
  request_.host = "elsewhere.example";
  EXPECT_FALSE(WSPGetRequestIdentity(request_).include_msisdn);
  ProcessModeFlags wdp_only;
  wdp_only.WDPOnly = 1;
  // In WDP-only mode no identity is included, even for a host on the list.
  SetProcessMode(wdp_only);
  request_.host = "shop.operator.example";
  EXPECT_FALSE(WSPGetRequestIdentity(request_).include_msisdn);
}

TEST_F(WspRequestTest, PhoneLinesGiveWayToTheGatewaysOwn) {
  request_.host = "example.com";
  request_.port = 80;
  request_.path = "/";
  request_.header_lines.clear();
  // Each filler line is 1,002 bytes: the 10-byte name part, 990 f's and CR LF. The lines are added
  // while the total stays within kWSPRequestBlockMax.
  const std::string line = "X-Filler: " + std::string(990, 'f') + "\r\n";
  while (request_.header_lines.size() + line.size() <= kWSPRequestBlockMax) request_.header_lines += line;
  const std::string text = Request();
  EXPECT_LE(text.size(), kWSPRequestBlockMax);
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  // The gateway's own lines stay whole and the block still ends with the blank line, so it is
  // phone lines that get cut.
  EXPECT_NE(text.find("X-WAP-Client-IP: " + Phone() + "\r\n\r\n"), std::string::npos);
  // Only whole phone lines were taken.
  const size_t first = text.find("X-Filler");
  const size_t tail = text.find("X-Forwarded-For");
  // The distance from the first filler line to X-Forwarded-For is a multiple of one line's length,
  // so only whole filler lines were dropped.
  EXPECT_EQ((tail - first) % line.size(), 0u);
}

}  // namespace
