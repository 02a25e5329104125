// RetrieveURL against a scripted origin (http_origin.py, a python3 child on a
// loopback port of its own choosing): framings, interim responses, redirects
// and their depth limit, credentials, error statuses, limits, kept-alive
// connections, a refused port, and https in the build without TLS. The debug
// log of each case is read back for the client's texts.
#include "gateway/core/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core_test_env.h"
#include "gateway/core/base64.h"
#include "gateway/core/heap.h"
#include "gateway/core/tls.h"

namespace {

class HttpClientTest : public CoreEnvTest {
 protected:
  static void SetUpTestSuite() {
    origin_ = std::make_unique<ChildProcess>();
    const std::string script = std::string(KAVRIX_TESTS_DIR) + "/core/http_origin.py";
    ASSERT_TRUE(origin_->Start({"python3", script}));
    port_ = std::stoi("0" + origin_->ReadLine(15000));
    ASSERT_NE(port_, 0) << "the origin did not start";
  }
  static void TearDownTestSuite() { origin_.reset(); }

  void SetUp() override {
    CoreEnvTest::SetUp();
    GatewaySettings s;
    s.Debug = 1;
    PublishSettings(s);
    SetHttpWaitLimitForTest(10000);
  }
  void TearDown() override {
    GWfree(response_);
    SetHttpWaitLimitForTest(0);
    CoreEnvTest::TearDown();
  }

  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // One fetch; its outputs stay in the fixture's members.
  // A kept connection travels with the origin it was opened for (kept_origin_).
  int Fetch(const std::string& url, int accept_errors = 0, int* kept = nullptr) {
    GWfree(response_);
    response_ = nullptr;
    return RetrieveURL(url.c_str(), &response_, content_type_, &header_length_, &body_length_, 0, accept_errors, kept,
                       nullptr, error_, sizeof error_, kept ? &kept_origin_ : nullptr);
  }

  std::string Body() const {
    return response_ ? std::string(response_ + header_length_, body_length_) : std::string("<none>");
  }
  std::string Log() const { return Read("WAPDEBUG.LOG"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  static std::unique_ptr<ChildProcess> origin_;
  static int port_;
  char* response_ = nullptr;
  char content_type_[kContentTypeSize] = "x";
  size_t header_length_ = 1;
  size_t body_length_ = 1;
  char error_[256] = "x";
  std::string kept_origin_;
};

std::unique_ptr<ChildProcess> HttpClientTest::origin_;
int HttpClientTest::port_ = 0;

TEST_F(HttpClientTest, UsableResponses) {
  const struct {
    const char* path;
    int accept_errors;
    const char* body;
    const char* content_type;
    const char* log;
  } cases[] = {
      {"/length", 0, "hello world", "text/vnd.wap.wml", "HttpResponseWait:  Ok"},
      {"/empty", 0, "", "", "HttpResponseWait:  Ok"},
      {"/chunked", 0, "hello world", "text/plain", "HttpResponseWait:  Chunked response Ok"},
      {"/close", 0, "until the close", "text/plain", "HttpResponseWait:  ioctlsocket indicates end of request"},
      // Trailer fields are not supported: the body comes back framed once the server closes.
      {"/trailers", 0, "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", "", "ioctlsocket indicates end of request"},
      {"/badchunk", 0, "hellozz\r\nmore", "", "HttpChunkStrip:  Invalid character in chunked length field:  7A 7A 0D"},
      {"/continue", 0, "ok", "", "HttpResponseWait:  100 Continue"},
      {"/redirect/3", 0, "landed", "", "RetrieveURL: got redirection response"},
      {"/status/404", 1, "err!", "text/plain", "RetrieveURL: got http error response"},
      {"/status/500", 1, "err!", "text/plain", "RetrieveURL: got http error response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(Fetch(Url(c.path), c.accept_errors), 1) << Log();
    EXPECT_EQ(Body(), c.body);
    EXPECT_EQ(header_length_ + body_length_, strlen(response_));
    EXPECT_STREQ(content_type_, c.content_type);
    EXPECT_STREQ(error_, "");
    EXPECT_TRUE(Logged(c.log)) << Log();
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Retrieving " + Url("/length")), std::string::npos);
  EXPECT_NE(log.find("Retrieving length\r\n"), std::string::npos);
  EXPECT_NE(log.find("RetrieveURL: got success response"), std::string::npos);
}

TEST_F(HttpClientTest, RequestText) {
  // No scheme: http is assumed; blanks and controls at the end are cut.
  ASSERT_EQ(Fetch("127.0.0.1:" + std::to_string(port_) + "/echo \r\n"), 1) << Log();
  EXPECT_EQ(Body(), "GET /echo HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\n\r\n");

  int kept = -1;
  ASSERT_EQ(Fetch(Url("/echo"), 0, &kept), 1);
  EXPECT_EQ(Body().find("Connection:"), std::string::npos) << "a kept connection is not closed by request";
  EXPECT_EQ(kept, -1) << "the server closed it";

  // Control characters inside the URL would add request lines of their own
  // (and debug log lines): refused before the URL is logged.
  EXPECT_EQ(Fetch(Url("/echo\r\nX-Injected: 1")), 0);
  EXPECT_TRUE(Logged("RetrieveURL:  URL with control characters refused"));
  EXPECT_FALSE(Logged("X-Injected"));
  EXPECT_EQ(Fetch("ftp://127.0.0.1/"), 0);
}

TEST_F(HttpClientTest, CredentialsAreSentButNeverLogged) {
  const std::string url = "http://alice:se:cret@127.0.0.1:" + std::to_string(port_) + "/echo";
  ASSERT_EQ(Fetch(url), 1) << Log();
  const std::string basic = Base64EncodeText("alice:se:cret");
  EXPECT_NE(Body().find("\r\nAuthorization: Basic " + basic + "\r\n"), std::string::npos) << Body();
  EXPECT_TRUE(Logged("Retrieving http://alice:***@127.0.0.1:"));

  // A redirect to the same host name keeps them; to another name it drops them.
  ASSERT_EQ(Fetch("http://alice:se:cret@127.0.0.1:" + std::to_string(port_) + "/to/127.0.0.1"), 1) << Log();
  EXPECT_NE(Body().find("Authorization: Basic " + basic), std::string::npos);
  EXPECT_TRUE(Logged("RetrieveURL: Re-using Authorization header on redirect request"));
  ASSERT_EQ(Fetch("http://alice:se:cret@127.0.0.1:" + std::to_string(port_) + "/to/localhost"), 1) << Log();
  EXPECT_EQ(Body().find("Authorization:"), std::string::npos);

  const std::string log = Log();
  EXPECT_EQ(log.find("cret"), std::string::npos) << log;
  EXPECT_EQ(log.find(basic), std::string::npos) << log;
}

TEST_F(HttpClientTest, RedirectDepthLimit) {
  // Ten requests from depth 0: the tenth response's redirect is not followed
  // and stays in the buffer.
  EXPECT_EQ(Fetch(Url("/loop/0")), 0);
  ASSERT_NE(response_, nullptr);
  EXPECT_NE(std::string(response_).find("/loop/10\r\n"), std::string::npos) << response_;
  size_t followed = 0;
  const std::string log = Log();
  for (size_t at = 0; (at = log.find("RetrieveURL: got redirection response", at)) != std::string::npos; ++at)
    ++followed;
  EXPECT_EQ(followed, 10u);
}

TEST_F(HttpClientTest, Failures) {
  GatewaySettings s = *Settings();
  s.MaxDownloadSize = 1000;
  PublishSettings(s);
  SetHttpWaitLimitForTest(300);
  const struct {
    const char* path;
    const char* error;
    const char* log;
  } cases[] = {
      {"/status/404", "HTTP Response Error Code 404", "HTTP Response Error Code 404"},
      {"/nolocation", "HTTP Response Error Code 302", "HTTP Response Error Code 302"},
      {"/nostatus", "HTTP Response Error Code unknown", "HTTP Response Error Code unknown"},
      {"/big", "HTTP timeout error or invalid server response", "exceeded MaxDownloadSize"},
      {"/bigclose", "HTTP timeout error or invalid server response", "exceeded MaxDownloadSize"},
      {"/noend", "HTTP timeout error or invalid server response", "HttpResponseWait:  Expected 0 bytes"},
      {"/hugechunk", "", ""},
      {"/stall", "HTTP timeout error or invalid server response", "HttpResponseWait:  Expected 140 bytes, got 50 bytes"},
      // Silence is no end: only the close delimits a body without a length.
      {"/stallnolength", "HTTP timeout error or invalid server response", "HttpResponseWait:  Expected 19 bytes, got 38 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int result = Fetch(Url(c.path));
    if (*c.error == '\0') {
      // Wrong framing ends the read at once: the response is returned.
      EXPECT_EQ(result, 1);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(error_, c.error);
    EXPECT_TRUE(Logged(c.log)) << Log();
  }
  EXPECT_TRUE(Logged("RetrieveURL: HTTP timeout error or invalid server response"));
}

TEST_F(HttpClientTest, RefusedPortAndHttpsWithoutTls) {
  const int refused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(refused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(refused, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), 0);
  close(refused);
  EXPECT_STREQ(error_, "HTTP Connection failed for 127.0.0.1");
  EXPECT_TRUE(Logged("HTTP Connection failed for 127.0.0.1"));

  EXPECT_EQ(Fetch("https://127.0.0.1:" + std::to_string(port_) + "/length"), 0);
  EXPECT_STREQ(error_, "SSL/TLS Error");
  EXPECT_TRUE(Logged("SSL/TLS Error"));
}

TEST_F(HttpClientTest, KeptConnection) {
  int kept = -1;
  ASSERT_EQ(Fetch(Url("/keep"), 0, &kept), 1);
  ASSERT_GE(kept, 0);
  EXPECT_TRUE(Logged("Saving keep-alive socket"));
  const std::string first = Body();
  ASSERT_EQ(Fetch(Url("/keep"), 0, &kept), 1);
  EXPECT_TRUE(Logged("RetrieveURL: Using keep-alive socket"));
  EXPECT_EQ(Body(), first.substr(0, first.size() - 1) + "2") << "the same connection's second request";

  // A server that says close gets its connection closed.
  ASSERT_EQ(Fetch(Url("/keepclose"), 0, &kept), 1);
  EXPECT_EQ(kept, -1);

  // A kept connection whose server has gone is replaced at once.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(RetrieveURLOrigin(Url("/keep").c_str()), origin);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  kept = pair[0];
  kept_origin_ = origin;
  ASSERT_EQ(Fetch(Url("/keep"), 0, &kept), 1);
  EXPECT_TRUE(Logged("RetrieveURL: Keep-alive socket failed, opening new connection"));
  EXPECT_EQ(Body().substr(Body().size() - 5), "req 1");
  close(kept);

  // One that takes the request and then closes is retried on a new connection.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread server([fd = pair[1]] {
    std::string request;
    char chunk[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
  });
  kept = pair[0];
  kept_origin_ = origin;
  ASSERT_EQ(Fetch(Url("/keep"), 0, &kept), 1);
  server.join();
  EXPECT_TRUE(Logged("Keep-alive failed, opening new connection"));
  EXPECT_EQ(Body().substr(Body().size() - 5), "req 1");
  close(kept);
}

TEST_F(HttpClientTest, KeptConnectionServesItsOwnOriginOnly) {
  // Each step fetches /keep with the connection the step before kept; a
  // connection numbers the requests it carried ("req 2" = reused once).
  const std::string port = std::to_string(port_);
  const struct {
    std::string url;
    const char* origin;  // of the connection kept afterwards
    const char* count;
  } steps[] = {
      {"http://127.0.0.1:" + port + "/keep", "http://127.0.0.1:", "req 1"},
      {"127.0.0.1:" + port + "/keep", "http://127.0.0.1:", "req 2"},
      // Another name of the same server: a new connection.
      {"http://localhost:" + port + "/keep", "http://localhost:", "req 1"},
      {"http://LOCALHOST:" + port + "/keep", "http://localhost:", "req 2"},
      {"http://user:pw@localhost:" + port + "/keep", "http://localhost:", "req 3"},
      {"http://127.0.0.1:" + port + "/keep", "http://127.0.0.1:", "req 1"},
  };
  int kept = -1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.url);
    ASSERT_EQ(Fetch(step.url, 0, &kept), 1) << Log();
    ASSERT_GE(kept, 0);
    EXPECT_EQ(kept_origin_, step.origin + port);
    EXPECT_EQ(Body().substr(Body().size() - 5), step.count) << Body();
  }
  // Without its origin a kept connection is never used.
  GWfree(response_);
  response_ = nullptr;
  int unknown = kept;
  ASSERT_EQ(RetrieveURL(Url("/keep").c_str(), &response_, nullptr, &header_length_, &body_length_, 0, 0, &unknown,
                        nullptr, error_, sizeof error_),
            1);
  EXPECT_EQ(Body().substr(Body().size() - 5), "req 1");
  if (unknown >= 0) close(unknown);
}

// Runs a command of the test without a shell -> its exit status.
int RunCommand(const std::vector<std::string>& argv) {
  ChildProcess child;
  if (!child.Start(argv)) return -1;
  return child.Wait();
}

TEST_F(HttpClientTest, RedirectsFromElsewhereNeverReachThisHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs network namespaces (root)";
  // One thread of the test moves to a network namespace of its own: "this
  // host" there is its loopback and 10.72.0.1, the near end of a veth pair
  // whose far end, 10.72.0.2, is in a second namespace: a server elsewhere.
  // An origin listens on each side; everything the thread starts stays in
  // its namespaces.
  bool isolated = false;
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    const std::string script = std::string(KAVRIX_TESTS_DIR) + "/core/http_origin.py";
    ChildProcess near_origin;
    ChildProcess far_origin;
    ASSERT_EQ(RunCommand({"ip", "link", "set", "lo", "up"}), 0);
    ASSERT_TRUE(near_origin.Start({"python3", script, "0.0.0.0"}));
    ASSERT_TRUE(far_origin.Start({"unshare", "--net", "python3", script, "0.0.0.0"}));
    const std::string near_port = near_origin.ReadLine(15000);
    const std::string far_port = far_origin.ReadLine(15000);
    ASSERT_FALSE(near_port.empty());
    ASSERT_FALSE(far_port.empty());
    const std::string far_pid = std::to_string(far_origin.pid());
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "kx72near", "type", "veth", "peer", "name", "kx72far", "netns", far_pid},
             {"ip", "addr", "add", "10.72.0.1/24", "dev", "kx72near"},
             {"ip", "link", "set", "kx72near", "up"},
             {"nsenter", "-t", far_pid, "-n", "ip", "addr", "add", "10.72.0.2/24", "dev", "kx72far"},
             {"nsenter", "-t", far_pid, "-n", "ip", "link", "set", "kx72far", "up"}})
      ASSERT_EQ(RunCommand(command), 0) << command[0] << " " << command[2];

    const std::string near = "127.0.0.1:" + near_port;
    const std::string far = "10.72.0.2:" + far_port;
    const struct {
      std::string from;    // the first URL's server
      std::string path;    // /go/<host:port>/... redirects there
      const char* reached; // the server that answered /echo, or null: refused
    } cases[] = {
        // Within this host, and from it to elsewhere, redirects are followed.
        {near, "/go/" + near + "/echo", "127.0.0.1"},
        {near, "/go/10.72.0.1:" + near_port + "/echo", "10.72.0.1"},
        {near, "/go/" + far + "/echo", "10.72.0.2"},
        {far, "/go/" + far + "/echo", "10.72.0.2"},
        // From elsewhere to any form of this host: refused.
        {far, "/go/" + near + "/echo", nullptr},
        {far, "/go/10.72.0.1:" + near_port + "/echo", nullptr},
        {far, "/go/localhost:" + near_port + "/echo", nullptr},
        {far, "/go/2130706433:" + near_port + "/echo", nullptr},
        {near, "/go/" + far + "/go/" + near + "/echo", nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.from + c.path);
      const int result = Fetch("http://" + c.from + c.path);
      if (c.reached != nullptr) {
        ASSERT_EQ(result, 1) << Log();
        EXPECT_EQ(Body().rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << Body();
        EXPECT_NE(Body().find("\r\nHost: " + std::string(c.reached) + ":"), std::string::npos) << Body();
      } else {
        EXPECT_EQ(result, 0) << Body();
        EXPECT_NE(std::string(error_).find("-- Destination on this host"), std::string::npos) << error_;
      }
    }
  });
  inside.join();
  if (!isolated) GTEST_SKIP() << "no network namespace";
}

TEST(TlsStubsTest, FixedResults) {
  EXPECT_EQ(InitSSL(), 1);
  EXPECT_EQ(SSLConnect(0, "localhost"), nullptr);
  char buffer[8];
  EXPECT_EQ(SSLWriteData(nullptr, "x", 1), -1);
  EXPECT_EQ(SSLReadData(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(SSLPendingData(nullptr), -1);
  SSLFree(nullptr);
  CloseSSL();
  EXPECT_EQ(InitWTLS(), 1);
  EXPECT_EQ(WTLSSendData(nullptr, "x", 1), 0);
  StopWTLS();
}

}  // namespace
