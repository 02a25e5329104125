/*
 * Tests header enrichment. The pure helpers are checked directly: the callback URL builder, the
 * URL encoder, the body parser and the header-line rule and filter. The callback, the
 * kept-connection pool and the per-subscriber custom value cache are checked against FakeService,
 * a loopback HTTP server on its own thread. Each fixture test points the callback at a FakeService
 * URL by publishing Radius settings, then calls HHECallback through Call with a fixed subscriber.
 * It then checks the returned lines, the paths the service saw and how many connections it
 * accepted.
 */
#include "gateway/identity/header_enrichment.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/http_response_reader.h"
#include "tests/identity/identity_test_env.h"

namespace {

// An enrichment service of the tests on 127.0.0.1: answers each request with
// the body answer() returns for its path (a status line of its own when the
// text begins with "HTTP/"), keeps connections open, records the paths and
// counts the connections it accepted.
class FakeService {
 public:
  // The address is value-initialised, so sin_port is 0 and the kernel picks a free port, which
  // getsockname reads back into port_. The thread starts last, once the socket is already
  // listening.
  explicit FakeService(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Run sees stop_ within one 20 ms poll round; joining before close keeps the thread from polling
  // a closed descriptor.
  ~FakeService() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path = "/hhe") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(m_);
    return paths_;
  }
  int connections() const { return connections_.load(); }

 private:
  void Run() {
    std::vector<int> open;
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      for (int c : open) fds.push_back({c, POLLIN, 0});
      // The 20 ms timeout bounds how long stop_ goes unnoticed; timeouts and poll errors simply
      // start another round.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // The new connection joins the poll set only in the next round, because fds was built
        // before it.
        open.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        ++connections_;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        // POLLHUP counts too, so a peer that hung up reaches Serve, whose recv then returns 0 and
        // the connection is dropped.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (!Serve(fds[i].fd)) {
          close(fds[i].fd);
          // Only open changes here; the fds copy stays intact, so the loop index remains valid.
          open.erase(std::find(open.begin(), open.end(), fds[i].fd));
        }
      }
    }
    for (int c : open) close(c);
  }

  // One request of a connection; false when the connection is done.
  bool Serve(int c) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line ending the request head; requests are expected to carry no body.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The path lies between the first two blanks of the request line, e.g. "GET /hhe?a=1 HTTP/1.1"
    // gives "/hhe?a=1".
    const size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    {
      std::lock_guard<std::mutex> lock(m_);
      paths_.push_back(path);
    }
    const std::string body = answer_(path);
    // rfind at position 0 is a prefix test. A body starting with "HTTP/" is sent verbatim, so
    // tests can send other status codes or a Content-Length that does not match.
    std::string reply = body.rfind("HTTP/", 0) == 0
                            ? body
                            : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test process.
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    return true;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::function<std::string(const std::string&)> answer_;
  std::mutex m_;
  std::vector<std::string> paths_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HeaderEnrichmentTest : public IdentityEnvTest {
 protected:
  void TearDown() override {
    KeepAliveSocketPoolFor("");
    SetHttpWaitLimitForTest(0);
    IdentityEnvTest::TearDown();
  }

  // Copies the current Radius settings and changes only the service URL and the keep-alive flag.
  static void SetService(const std::string& url, bool keep_alive = false) {
    RadiusSettings r = *GetRadiusSettings();
    r.HHECallbackURL = url;
    r.HHECallbackKeepAlive = keep_alive ? 1 : 0;
    PublishRadiusSettings(r);
  }

  // out starts as "untouched" so a test can tell whether HHECallback wrote to it at all; the IP,
  // user name and RAT type are fixed for every call.
  static std::string Call(const char* msisdn, int* result = nullptr) {
    char out[kHHETextSize] = "untouched";
    const int r = HHECallback("10.1.2.3", msisdn, "alice", nullptr, nullptr, "6", nullptr, out);
    if (result) *result = r;
    return out;
  }
};

// Null and empty values add no parameter, as "" for MCC-MNC shows. Parameters follow a fixed
// order, and an existing query gets '&' rather than a second '?'. A domain switches Type to
// CustomHHE and puts DomainName before PhoneNumber.
TEST(HHEUrlTest, CallbackUrlsCarryTheirNonEmptyValuesEncoded) {
  EXPECT_EQ(HHEBuildCallbackURL("http://h/e", nullptr, "4917", nullptr, nullptr, "", nullptr, nullptr, nullptr),
            "http://h/e?Type=HHE&PhoneNumber=4917");
  EXPECT_EQ(HHEBuildCallbackURL("http://h/e?k=1", nullptr, "+49 17", "a&b", "10.1.2.3", "262-01", "10.0.0.9", "6",
                                "262011234567890"),
            "http://h/e?k=1&Type=HHE&PhoneNumber=%2B49%2017&UserName=a%26b&AssignedIP=10.1.2.3"
            "&3GPP-SGSN-MCC-MNC=262-01&3GPP-SGSN-ADDRESS=10.0.0.9&3GPP-RAT-TYPE=6&3GPP-IMSI=262011234567890");
  EXPECT_EQ(HHEBuildCallbackURL("http://h/e", "*.example.com", "4917", nullptr, "10.1.2.3", nullptr, nullptr, nullptr,
                                nullptr),
            "http://h/e?Type=CustomHHE&DomainName=%2A.example.com&PhoneNumber=4917&AssignedIP=10.1.2.3");
  // A value holding the placeholder is inserted once and never takes the
  // next parameter's value.
  EXPECT_EQ(HHEBuildCallbackURL("http://h/e", nullptr, "x@@Replace@@y", "u", nullptr, nullptr, nullptr, nullptr,
                                nullptr),
            "http://h/e?Type=HHE&PhoneNumber=x@@Replace@@y&UserName=u");
}

TEST(HHEUrlTest, EncodingTable) {
  std::string url = "a=@@REPLACE@@&b=@@replace@@";
  URLEncodeReplace(url, kHHEPlaceholder, " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x01" "\x7f" "\xc3" "\xa9" "Az09", 16384);
  const std::string encoded =
      "%20%21%22%23$%25%26'()%2A%2B%2C-./:%3B%3C=%3E%3F@[%5C]^_`{|}~%01\x7f%C3%A9Az09";
  EXPECT_EQ(url, "a=" + encoded + "&b=" + encoded);
  std::string cut = "x=@@Replace@@";
  // With a limit of 8 the result is cut to seven characters, "x=01234".
  URLEncodeReplace(cut, kHHEPlaceholder, "0123456789", 8);
  EXPECT_EQ(cut, "x=01234");
}

// Lines are taken up to the first empty line, leading blanks are dropped, and a body opening with
// an empty line gives nothing. A control byte rejects the whole line it sits in, since without CR
// LF "X-One: a\x01X-Evil: 1" is one line.
TEST(HHEBodyTest, HeaderLinesOfTheBody) {
  struct Case {
    const char* body;
    const char* result;
  };
  const Case cases[] = {
      {"X-One: 1\r\nX-Two: 2\r\n\r\nplain text\r\nX-Three: 3\r\n", "X-One: 1\r\nX-Two: 2"},
      {"   X-One: 1", "X-One: 1"},
      {"\r\nX-One: 1\r\n", ""},
      {"X-One: 1\r\nHost: evil\r\nProxy-Authorization: Basic eA==\r\nX-Two: 2", "X-One: 1\r\nX-Two: 2"},
      {"X-One: a\x01X-Evil: 1\r\nX-Two: 2\r\n", "X-Two: 2"},
      {"X-One: caf\xc3\xa9\r\nX-Two: 2", "X-Two: 2"},
      {"X_u-9:v", "X_u-9:v"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HHEParseBody(c.body), c.result) << c.body;

  // Lines that would bring the result to 498 characters or more are left
  // out; shorter later ones still come in.
  const std::string long_line = "X-Long: " + std::string(462, 'l');  // 470 characters
  // Worked numbers: "X-A: 1" plus CR LF plus the 470-character line gives 478. X-B's 486
  // characters would pass 498, so X-B is left out. X-C then brings the total to 478 + 2 + 6 = 486,
  // which stays under the bound.
  const std::string body = "X-A: 1\r\n" + long_line + "\r\nX-B: " + std::string(481, 'b') + "\r\nX-C: 3\r\n";
  EXPECT_EQ(HHEParseBody(body), "X-A: 1\r\n" + long_line + "\r\nX-C: 3");
}

// Names take letters, digits, '-' and '_'. Values take printable ASCII with blanks but no tab or
// DEL. Framing, routing and proxy headers are refused in any case, but only as whole names, so
// X-Host passes.
TEST(HHELineRuleTest, OnlyPlainHeaderLinesOutsideFramingAndRoutingPass) {
  struct Case {
    const char* line;
    int allowed;
  };
  const Case cases[] = {
      {"X-Subscriber: 4917", 1},
      {"X_Under-9:value with blanks and !\"#~", 1},
      {"X-Empty:", 1},
      {"", 0},
      {": no name", 0},
      {"X Blank: 1", 0},
      {"X-Tab:\tvalue", 0},
      {"X-High: caf\xe9", 0},
      {"X-Del: a\x7f", 0},
      {"no colon", 0},
      {"Host: evil.example", 0},
      {"content-length: 0", 0},
      {"Transfer-Encoding: chunked", 0},
      {"Connection: close", 0},
      {"Keep-Alive: 5", 0},
      {"Upgrade: h2c", 0},
      {"TE: trailers", 0},
      {"Trailer: X", 0},
      {"Expect: 100-continue", 0},
      {"Via: 1.1 x", 0},
      {"Max-Forwards: 1", 0},
      {"Proxy-Authorization: Basic eDp5", 0},
      {"proxy-connection: keep-alive", 0},
      {"X-Host: fine", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(HHEHeaderLineAllowed(c.line), c.allowed) << c.line;
}

// CR LF, a lone LF and a lone CR all end a line; refused lines vanish and the rest are joined by
// CR LF without a trailing one.
TEST(HHELineRuleTest, FilterKeepsTheAllowedLinesJoinedByCrLf) {
  EXPECT_EQ(HHEFilterText("X-A: 1\r\nHost: x\r\nX-B: 2\nbad line\rX-C: 3\r\n"), "X-A: 1\r\nX-B: 2\r\nX-C: 3");
  EXPECT_EQ(HHEFilterText(""), "");
  EXPECT_EQ(HHEFilterText("\r\n\r\n"), "");
}

// With no URL configured the result is 0 and out is left untouched. The configured query stays
// ahead of the appended parameters.
TEST_F(HeaderEnrichmentTest, CallbackAsksTheServiceAndKeepsItsLines) {
  int result = -1;
  EXPECT_EQ(Call("4917", &result), "untouched");  // no service configured
  EXPECT_EQ(result, 0);

  FakeService service([](const std::string&) { return std::string("X-Sub: 1\r\nX-Tier: gold\r\n"); });
  SetService(service.url("/hhe?site=a"));
  EXPECT_EQ(Call("+4917", &result), "X-Sub: 1\r\nX-Tier: gold");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(service.paths(),
            (std::vector<std::string>{"/hhe?site=a&Type=HHE&PhoneNumber=%2B4917&UserName=alice&AssignedIP=10.1.2.3"
                                      "&3GPP-RAT-TYPE=6"}));
  EXPECT_EQ(service.connections(), 1);
  EXPECT_EQ(Call("4917"), "X-Sub: 1\r\nX-Tier: gold");
  EXPECT_EQ(service.connections(), 2);  // without keep-alive every call connects anew
}

// Once a service is set, every failure empties out and returns 0: a non-200 status, a body without
// a header line, a stalled body and a refused connection.
TEST_F(HeaderEnrichmentTest, FailuresGiveNoLines) {
  FakeService service([](const std::string& path) -> std::string {
    if (path.find("PhoneNumber=500") != std::string::npos)
      return "HTTP/1.1 500 Oops\r\nContent-Length: 8\r\n\r\nX-A: 1\r\n";
    if (path.find("PhoneNumber=stall") != std::string::npos)
      return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nX-A: 1";
    return "not a header\r\n";
  });
  SetService(service.url());
  int result = -1;
  EXPECT_EQ(Call("500", &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Call("body", &result), "");
  EXPECT_EQ(result, 0);
  // The stall reply promises 100 bytes and sends 6, so only the wait limit ends this call.
  SetHttpWaitLimitForTest(300);
  EXPECT_EQ(Call("stall", &result), "");
  EXPECT_EQ(result, 0);
  SetService("http://127.0.0.1:1/hhe");  // refused
  EXPECT_EQ(Call("down", &result), "");
  EXPECT_EQ(result, 0);
}

// One kept connection serves repeated calls to the same URL. A URL change opens a new one, and a
// failed call leaves the pool empty.
TEST_F(HeaderEnrichmentTest, KeptConnectionsServeTheSameUrlOnly) {
  FakeService service([](const std::string&) { return std::string("X-A: 1"); });
  SetService(service.url(), true);
  EXPECT_EQ(Call("1"), "X-A: 1");
  EXPECT_EQ(KeepAliveSocketPoolSize(), 1u);
  EXPECT_EQ(Call("2"), "X-A: 1");
  EXPECT_EQ(Call("3"), "X-A: 1");
  EXPECT_EQ(service.connections(), 1);
  // Another service URL: the kept connection is closed, not reused.
  SetService(service.url("/other"), true);
  EXPECT_EQ(Call("4"), "X-A: 1");
  EXPECT_EQ(service.connections(), 2);
  EXPECT_EQ(KeepAliveSocketPoolSize(), 1u);
  // A failed call hands nothing back.
  FakeService empty([](const std::string&) { return std::string(); });
  SetService(empty.url(), true);
  EXPECT_EQ(Call("5"), "");
  EXPECT_EQ(KeepAliveSocketPoolSize(), 0u);
}

// The first call is still waiting on the old service when the URL changes. When it completes, its
// connection must not serve the four later calls, so all five later calls reach the new service.
TEST_F(HeaderEnrichmentTest, ACallbackInFlightAcrossAUrlChangeNeverLeadsLaterOnesToTheOldService) {
  // The old service holds its answer until the URL has changed and a
  // callback has already used the new service.
  std::mutex m;
  std::condition_variable changed;
  bool asked = false;
  bool release = false;
  FakeService old_service([&](const std::string&) {
    std::unique_lock<std::mutex> lock(m);
    asked = true;
    changed.notify_all();
    // wait_for releases m while waiting, so the main thread can take it to read asked and set
    // release; the 20 s bound keeps a broken test from hanging.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return std::string("X-Old: 1");
  });
  FakeService new_service([](const std::string&) { return std::string("X-New: 1"); });
  SetService(old_service.url(), true);
  std::string in_flight_answer;
  std::thread in_flight([&] { in_flight_answer = Call("1"); });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return asked; }));
  }
  SetService(new_service.url(), true);
  EXPECT_EQ(Call("2"), "X-New: 1");
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  changed.notify_all();
  in_flight.join();
  EXPECT_EQ(in_flight_answer, "X-Old: 1");

  int to_old = 0;
  for (const char* msisdn : {"3", "4", "5", "6"})
    if (Call(msisdn) != "X-New: 1") ++to_old;
  EXPECT_EQ(to_old, 0) << "later callbacks answered by the old service";
  EXPECT_EQ(old_service.paths().size(), 1u);
  EXPECT_EQ(new_service.paths().size(), 5u);
  EXPECT_EQ(KeepAliveSocketPoolSize(), 1u);
}

// Without a subscriber record the service is never asked. Domains are cached case-insensitively,
// one entry per subscriber, so b.org replaces a.com and a.com is asked again, giving 3 paths.
TEST_F(HeaderEnrichmentTest, CustomValuesAreCachedPerSubscriberAndEntry) {
  std::atomic<bool> change_msisdn{false};
  FakeService service([&](const std::string& path) {
    // Runs on the service thread while the request is pending, giving the subscriber a new MSISDN
    // mid-call.
    if (change_msisdn) RadiusAddSession("10.1.2.3", "4917999", "alice", "", "", "", "", nullptr);
    // 11 is the length of "DomainName="; the five characters after it name the domain, e.g.
    // "a.com".
    return "X-Custom: " + path.substr(path.find("DomainName=") + 11, 5);
  });
  SetService(service.url());
  std::string value;
  EXPECT_EQ(RadiusGetCustomHHE("10.1.2.3", "a.com", value), 0);  // no subscriber record
  EXPECT_TRUE(service.paths().empty());

  RadiusAddSession("10.1.2.3", "4917001", "alice", "", "", "6", "", nullptr);
  ASSERT_EQ(RadiusGetCustomHHE("10.1.2.3", "a.com", value), 1);
  EXPECT_EQ(value, "X-Custom: a.com");
  EXPECT_EQ(service.paths().back(),
            "/hhe?Type=CustomHHE&DomainName=a.com&PhoneNumber=4917001&UserName=alice&AssignedIP=10.1.2.3"
            "&3GPP-RAT-TYPE=6");
  ASSERT_EQ(RadiusGetCustomHHE("10.1.2.3", "A.COM", value), 1);  // from the cache
  EXPECT_EQ(value, "X-Custom: a.com");
  EXPECT_EQ(service.paths().size(), 1u);
  ASSERT_EQ(RadiusGetCustomHHE("10.1.2.3", "b.org", value), 1);  // one entry per subscriber
  ASSERT_EQ(RadiusGetCustomHHE("10.1.2.3", "a.com", value), 1);
  EXPECT_EQ(service.paths().size(), 3u);

  // The MSISDN changes while the service is asked: the value is given but
  // not kept.
  change_msisdn = true;
  // The MSISDN changed during the request, so the value is returned but not cached; the next c.net
  // call asks again, bringing the paths to 5.
  ASSERT_EQ(RadiusGetCustomHHE("10.1.2.3", "c.net", value), 1);
  EXPECT_EQ(value, "X-Custom: c.net");
  change_msisdn = false;
  ASSERT_EQ(RadiusGetCustomHHE("10.1.2.3", "c.net", value), 1);
  EXPECT_EQ(service.paths().size(), 5u);

  // In mode 1 the lookup returns 0 and clears value even though an entry was cached.
  SetMode(1);
  EXPECT_EQ(RadiusGetCustomHHE("10.1.2.3", "c.net", value), 0);
  EXPECT_EQ(value, "");
}

}  // namespace
