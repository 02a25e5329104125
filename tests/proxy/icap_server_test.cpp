// ICAP server and MSISDN query request over real loopback connections: the
// OPTIONS answer, REQMOD with null-body and req-body (identity added for an
// include-list host, forged identity replaced), the 400, 403 and 405 answers,
// the wait for the subscriber's number and the CLI refusal page, and the
// MSISDN query's client list and its 200 and 404 answers.
#include "gateway/proxy/icap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <regex>
#include <thread>

#include "gateway/identity/client_sessions.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "gateway/proxy/listeners.h"
#include "platform/clock.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

// A loopback TCP connection: the server end as a proxy connection thread
// holds it, the client end for the test. With icap set, the ICAP listener is
// opened on the port the connection came in on.
struct Loopback {
  int client = -1;
  int server = -1;
  uint16_t port = 0;
  bool icap = false;

  explicit Loopback(bool through_icap_listener) : icap(through_icap_listener) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    socklen_t size = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (icap) {
      uint16_t bound = 0;
      EXPECT_EQ(OpenProxyListener(kIcapListener, port, "127.0.0.1", &bound), 1);
    }
  }
  ~Loopback() {
    if (icap) CloseProxyListenerSocket(kIcapListener);
    close(client);
    close(server);
  }

  // What the client end receives once the server end has finished sending.
  std::string Read(int wait_ms = 5000) const {
    shutdown(server, SHUT_WR);
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) break;
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

class IcapServerTest : public ProxyEnvTest {
 protected:
  void SetUp() override {
    ProxyEnvTest::SetUp();
    RadiusInitSessionTable();
    WSPInitSessionTable();
    RadiusSettings r;
    r.IncludeMSISDN = 1;
    PublishRadiusSettings(r);
    plat::IniFile ini;
    ini.LoadText("[TOLVA]\r\nIncludeMSISDNForDomain1=content.example\r\n");
    RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
    RadiusAddSession("10.1.2.3", "4917012345", "alice", "26201", "10.9.9.9", "1", "262011234567890", nullptr);
  }

  void TearDown() override {
    FreeDomainLists();
    PublishRadiusSettings(RadiusSettings{});
    RadiusInitSessionTable();
    WSPInitSessionTable();
    ProxyEnvTest::TearDown();
  }

  static void RequireCLI() {
    RadiusSettings r = *GetRadiusSettings();
    r.RadiusRequireCLI = 1;
    PublishRadiusSettings(r);
  }

  // Serves request (as the reader completed it) on a fresh connection; the
  // answer with every Date line's value replaced by "*".
  std::string Serve(const std::string& request, bool icap_listener = true, uint32_t* keep_alive = nullptr) {
    Loopback link(icap_listener);
    HttpProxyConnection conn;
    conn.sock = link.server;
    HttpProxyRequest r;
    r.buffer = static_cast<char*>(GWmalloc(request.size() + 1));
    std::memcpy(r.buffer, request.data(), request.size());
    r.length = static_cast<uint32_t>(request.size());
    r.method = request.substr(0, request.find(' '));
    IcapServeRequest(conn, r);
    if (keep_alive) *keep_alive = conn.keep_alive;
    const std::string answer = link.Read();
    static const std::regex date("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(answer, date, "Date: *\r\n");
  }

  static std::string Reqmod(const std::string& http_header, const std::string& icap_lines,
                            const std::string& body = "") {
    return "REQMOD icap://127.0.0.1/msisdn ICAP/1.0\r\nHost: 127.0.0.1\r\n" + icap_lines + "Encapsulated: req-hdr=0, " +
           (body.empty() ? "null-body=" : "req-body=") + std::to_string(http_header.size()) + "\r\n\r\n" +
           http_header + body;
  }

  static std::string Answer200(const std::string& edited, const std::string& body = "") {
    return "ICAP/1.0 200 OK\r\nDate: *\r\nISTag: \"VekMSISDNProxy\"\r\nEncapsulated: req-hdr=0, " +
           std::string(body.empty() ? "null-body=" : "req-body=") + std::to_string(edited.size()) + "\r\n\r\n" +
           edited + body;
  }
};

// Characters of a Date value ("Sun, 06 Nov 1994 08:49:37 GMT"), which the
// answers compared here show as "*".
constexpr size_t kDateValueLength = 29;

constexpr const char* kIdentity =
    "X-MSISDN: 4917012345\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\nX-WAP-3GPP-SGSN-ADDRESS: 10.9.9.9\r\n"
    "X-WAP-3GPP-RAT-TYPE: 1\r\nX-WAP-3GPP-IMSI: 262011234567890\r\n";

TEST_F(IcapServerTest, OptionsAnswerAndConnectionClose) {
  uint32_t keep_alive = 0;
  EXPECT_EQ(Serve("OPTIONS icap://127.0.0.1/msisdn ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n", true, &keep_alive),
            "ICAP/1.0 200 OK\r\nDate: *\r\nISTag: \"VekMSISDNProxy\"\r\nMethods: REQMOD\r\n"
            "Encapsulated: null-body=0\r\n\r\n");
  EXPECT_EQ(keep_alive, 1u);
  // OPTIONS is answered on every listener; "Connection: close" ends the connection.
  EXPECT_EQ(Serve("options icap://x/ ICAP/1.0\r\nConnection: close\r\n\r\n", false, &keep_alive).substr(0, 17),
            "ICAP/1.0 200 OK\r\n");
  EXPECT_EQ(keep_alive, 0u);
}

TEST_F(IcapServerTest, ReqmodNullBodyGetsTheSubscribersIdentity) {
  const std::string header =
      "GET http://content.example/a HTTP/1.1\r\nHost: content.example:8080\r\nX-MSISDN: 999\r\n"
      "X-WAP-3GPP-IMSI: 1\r\nAccept: */*\r\n\r\n";
  const std::string edited =
      "GET http://content.example/a HTTP/1.1\r\nHost: content.example:8080\r\nAccept: */*\r\n" +
      std::string(kIdentity) + "\r\n";
  uint32_t keep_alive = 0;
  EXPECT_EQ(Serve(Reqmod(header, "X-Client-IP: 10.1.2.3\r\n"), true, &keep_alive), Answer200(edited));
  EXPECT_EQ(keep_alive, 1u);

  // A host outside the include list, an unknown subscriber, no X-Client-IP
  // and no Host: the forged identity goes and none comes.
  const std::string forged = "GET / HTTP/1.1\r\nHost: other.example\r\nX-MSISDN: 999\r\n\r\n";
  const std::string cleaned = "GET / HTTP/1.1\r\nHost: other.example\r\n\r\n";
  EXPECT_EQ(Serve(Reqmod(forged, "X-Client-IP: 10.1.2.3\r\n")), Answer200(cleaned));
  const std::string included = "GET / HTTP/1.1\r\nHost: content.example\r\nX-MSISDN: 999\r\n\r\n";
  const std::string included_clean = "GET / HTTP/1.1\r\nHost: content.example\r\n\r\n";
  EXPECT_EQ(Serve(Reqmod(included, "X-Client-IP: 10.7.7.7\r\n")), Answer200(included_clean));
  EXPECT_EQ(Serve(Reqmod(included, "")), Answer200(included_clean));
  EXPECT_EQ(Serve(Reqmod("GET / HTTP/1.1\r\nX-MSISDN: 999\r\n\r\n", "X-Client-IP: 10.1.2.3\r\n")),
            Answer200("GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(IcapServerTest, ReqmodDecidesIdentityOnTheHostTheRequestGoesTo) {
  // content.example is on the include list, spy.test is not. An absolute-form
  // request line decides by its authority, its Host line ignored; Host lines
  // that differ name no one host and are refused.
  enum Outcome { kAdded, kNone, kRefused };
  const struct {
    const char* header;  // the encapsulated request header, its empty line added
    Outcome outcome;
  } cases[] = {
      {"GET http://spy.test/x HTTP/1.1\r\nHost: content.example\r\n", kNone},
      {"GET http://spy.test?content.example HTTP/1.1\r\nHost: content.example\r\n", kNone},
      {"GET http://content.example@spy.test/ HTTP/1.1\r\nHost: content.example\r\n", kNone},
      {"GET http://content.example/x HTTP/1.1\r\nHost: spy.test\r\n", kAdded},
      {"GET HTTP://user:pw@Content.Example:8080/x HTTP/1.1\r\n", kAdded},
      {"GET /x HTTP/1.1\r\nHost: content.example:8080\r\n", kAdded},
      {"GET /x HTTP/1.1\r\nHost: spy.test\r\n", kNone},
      {"GET /x HTTP/1.1\r\nHost: content.example\r\nAccept: */*\r\nhost:  CONTENT.example \r\n", kAdded},
      {"GET /x HTTP/1.1\r\nHost: content.example\r\nHost: spy.test\r\n", kRefused},
      {"GET /x HTTP/1.1\r\nHost: spy.test\r\nHost: content.example\r\n", kRefused},
      {"GET http://content.example/ HTTP/1.1\r\nHost: content.example\r\nHost: spy.test\r\n", kRefused},
      {"GET http:///x HTTP/1.1\r\nHost: content.example\r\n", kRefused},
      {"GET http://content.example^spy.test/ HTTP/1.1\r\nHost: content.example\r\n", kRefused},
      // A '\' ends the authority for URL readers that take it for '/'.
      {"GET http://spy.test\\@content.example/ HTTP/1.1\r\nHost: content.example\r\n", kRefused},
      {"GET http://user\\x@content.example/ HTTP/1.1\r\n", kRefused},
      {"GET http://content.example/a\\b HTTP/1.1\r\n", kAdded},  // in the path: no authority's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string header = std::string(c.header) + "\r\n";
    const std::string answer = Serve(Reqmod(header, "X-Client-IP: 10.1.2.3\r\n"));
    switch (c.outcome) {
      case kAdded:
        EXPECT_EQ(answer, Answer200(std::string(c.header) + kIdentity + "\r\n"));
        break;
      case kNone:
        EXPECT_EQ(answer, Answer200(header));
        break;
      case kRefused:
        EXPECT_EQ(answer, "ICAP/1.0 400 Bad Request - Conflicting or Invalid Host\r\n\r\n");
        break;
    }
  }
}

TEST_F(IcapServerTest, ReqmodReqBodyComesBackUnchanged) {
  const std::string header = "POST /form HTTP/1.1\r\nHost: content.example\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string edited =
      "POST /form HTTP/1.1\r\nHost: content.example\r\nTransfer-Encoding: chunked\r\n" + std::string(kIdentity) +
      "\r\n";
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(Serve(Reqmod(header, "X-Client-IP: 10.1.2.3\r\n", body)), Answer200(edited, body));
  // A body too large for one send follows the header in a send of its own.
  const std::string big = "9C40\r\n" + std::string(40000, 'b') + "\r\n0\r\n\r\n";
  EXPECT_EQ(Serve(Reqmod(header, "X-Client-IP: 10.1.2.3\r\n", big)), Answer200(edited, big));
}

TEST_F(IcapServerTest, RefusedRequests) {
  const std::string bad = "ICAP/1.0 400 Bad Request - Missing or Invalid Encaspluated Header\r\n\r\n";
  const std::string header = "GET / HTTP/1.1\r\nHost: content.example\r\n\r\n";
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=0\r\n\r\n", bad},
      {"REQMOD icap://x/ ICAP/1.0\r\n\r\n", bad},
      {"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=x1\r\n\r\n", bad},
      // An offset beyond the bytes received, and one past the header cap.
      {"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: null-body=42\r\n\r\n" + header, bad},
      {"REQMOD icap://x/ ICAP/1.0\r\nEncapsulated: null-body=4294967336\r\n\r\n" + header, bad},
      {"RESPMOD icap://x/ ICAP/1.0\r\nEncapsulated: null-body=" + std::to_string(header.size()) + "\r\n\r\n" + header,
       "ICAP/1.0 405 Method Not Allowed\r\n\r\n"},
  };
  for (const Case& c : cases) {
    uint32_t keep_alive = 0;
    EXPECT_EQ(Serve(c.request, true, &keep_alive), c.answer) << c.request;
    EXPECT_EQ(keep_alive, 1u) << c.request;  // the ICAP client keeps its connection
  }
  // REQMOD through a proxy port: no identity for whoever reaches that port.
  EXPECT_EQ(Serve(Reqmod(header, "X-Client-IP: 10.1.2.3\r\n"), false), "ICAP/1.0 403 Forbidden\r\n\r\n");
}

TEST_F(IcapServerTest, RequireCliWaitsForTheNumberThenRefuses) {
  RequireCLI();
  const std::string page_head =
      "HTTP/1.1 403 Forbidden\r\nDate: *\r\nExpires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n"
      "Content-Length: 74\r\nContent-Type: text/plain\r\n\r\n";
  const std::string refusal = "ICAP/1.0 200 OK\r\nDate: *\r\nISTag: \"VekMSISDNProxy\"\r\nEncapsulated: res-hdr=0, "
                              "res-body=" + std::to_string(page_head.size() + kDateValueLength - 1) + "\r\n\r\n" + page_head +
                              "4A\r\nUser identification unavailable.\r\n\r\nPlease disconnect and try again later."
                              "\r\n0\r\n\r\n";
  const std::string header = "GET / HTTP/1.1\r\nHost: content.example\r\n\r\n";
  // Without X-Client-IP there is nobody to wait for.
  uint32_t start = plat::TickMs();
  EXPECT_EQ(Serve(Reqmod(header, "")), refusal);
  EXPECT_LT(plat::TickMs() - start, 1000u);
  // A subscriber whose accounting start comes during the wait is served (the
  // clock starts before the thread that sleeps, so the wait measured is at
  // least its sleep).
  start = plat::TickMs();
  std::thread late([] {
    plat::SleepMs(300);
    RadiusAddSession("10.4.4.4", "4917099999", "bob", nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  const std::string served = Serve(Reqmod(header, "X-Client-IP: 10.4.4.4\r\n"));
  late.join();
  EXPECT_GE(plat::TickMs() - start, 300u);
  EXPECT_EQ(served, Answer200("GET / HTTP/1.1\r\nHost: content.example\r\nX-MSISDN: 4917099999\r\n\r\n"));
  // One that never comes: refused after 2 s.
  start = plat::TickMs();
  EXPECT_EQ(Serve(Reqmod(header, "X-Client-IP: 10.5.5.5\r\n")), refusal);
  EXPECT_GE(plat::TickMs() - start, kIcapCLIWaitMs);
}

TEST_F(IcapServerTest, MsisdnQueryClientList) {
  struct Case {
    const char* setting;
    const char* client;
    int allowed;
  } cases[] = {
      {"No", "127.0.0.1", 0},         {"", "127.0.0.1", 0},
      {"127.0.0.*", "127.0.0.9", 1},  {"10.0.0.1, 127.*.*.*", "127.1.2.3", 1},
      {"10.0.0.1;10.0.0.2", "10.0.0.2", 1}, {"10.0.0.1", "10.0.0.2", 0},
  };
  for (const Case& c : cases) {
    ProxySettings s;
    s.MSISDNQueryIPAddressList = MSISDNQueryPatternList(c.setting);
    PublishProxySettings(s);
    EXPECT_EQ(MsisdnQueryAllowed(c.client), c.allowed) << c.setting << " " << c.client;
  }
}

TEST_F(IcapServerTest, MsisdnQueryAnswers) {
  const std::string values =
      "X-MSISDN: 4917012345\r\nX-WAP-3GPP-IMSI: 262011234567890\r\nX-WAP-3GPP-SGSN-MCC-MNC: 26201\r\n"
      "X-WAP-3GPP-SGSN-ADDRESS: 10.9.9.9\r\nX-WAP-3GPP-RAT-TYPE: 1\r\n";
  const std::string length = "Content-length: " + std::to_string(values.size()) + "\r\n\r\n";
  const std::string not_found = "Content-type: text/plain\r\nContent-length: 12\r\n\r\nX-MSISDN: \r\n";
  struct Case {
    const char* url;
    uint32_t http10;
    std::string answer;
    uint32_t keep_alive;
  } cases[] = {
      {"/msisdn?ip=10.1.2.3", 0, "HTTP/1.1 200 OK\r\nContent-type: text/plain\r\n" + length + values, 1},
      {"/MSISDN?IP=10.1.2.3&x=1", 1,
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-type: text/plain\r\n" + length + values, 0},
      {"/msisdn?ip=10.1.2.4", 0, "HTTP/1.1 404 Subscriber Not Found\r\n" + not_found, 1},
      {"/msisdn?ip=", 1, "HTTP/1.0 404 Subscriber Not Found\r\nConnection: close\r\n" + not_found, 0},
  };
  for (const Case& c : cases) {
    Loopback link(false);
    HttpProxyConnection conn;
    conn.sock = link.server;
    HttpProxyRequest r;
    r.url = c.url;
    r.http10 = c.http10;
    MsisdnQueryAnswer(conn, r);
    EXPECT_EQ(link.Read(), c.answer) << c.url;
    EXPECT_EQ(conn.keep_alive, c.keep_alive) << c.url;
    EXPECT_EQ(r.server_keep_alive, 0u) << c.url;
  }
  // A subscriber without 3GPP values: the MSISDN line alone.
  RadiusAddSession("10.1.2.5", "4917055555", "carol", nullptr, nullptr, nullptr, nullptr, nullptr);
  Loopback link(false);
  HttpProxyConnection conn;
  conn.sock = link.server;
  HttpProxyRequest r;
  r.url = "/msisdn?ip=10.1.2.5";
  MsisdnQueryAnswer(conn, r);
  EXPECT_EQ(link.Read(), "HTTP/1.1 200 OK\r\nContent-type: text/plain\r\nContent-length: 22\r\n\r\n"
                         "X-MSISDN: 4917055555\r\n");
}

}  // namespace
