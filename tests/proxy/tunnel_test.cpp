// CONNECT tunnels: the port rule, the relay in both directions with its
// byte count and its ends (a side closes, the idle limit, the stop), and
// ProxyTunnel against loopback servers: a direct tunnel that relays the
// client's early bytes, the exact refusal answers, identity hosts and servers
// identity was sent to refused on other ports than 443 by every name and
// number of their addresses (direct and through an upstream), and a tunnel through a
// scripted upstream proxy that gets the early bytes only after it opened the
// tunnel. The client is one end of a socket pair.
#include "gateway/proxy/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/heap.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_settings.h"
#include "platform/clock.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

// A TCP server on a free port of 127.0.0.1 whose first connection is served
// by handler on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> handler) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    socklen_t size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, handler] {
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      handler(c);
      close(c);
    });
  }
  ~LoopbackServer() {
    shutdown(listener_, SHUT_RDWR);
    Join();
    close(listener_);
  }
  // Waits for the handler to return, so that what it recorded may be read.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Echoes everything until the peer closes.
void Echo(int c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
}

// Reads from sock until text has arrived (or the peer closes or 5 s pass).
std::string ReadUntil(int sock, const std::string& text) {
  std::string out;
  char buf[4096];
  const uint32_t start = plat::TickMs();
  while (out.find(text) == std::string::npos && plat::TickMs() - start < 5000) {
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string OwnAnswer(const std::string& status_line, const std::string& text) {
  return status_line + "\r\nConnection: close\r\nContent-type: text/plain\r\nContent-length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

class TunnelTest : public ProxyEnvTest {
 protected:
  void SetUp() override {
    ProxyEnvTest::SetUp();
    SetCloseDrainSecondsForTest(1);
  }
  void TearDown() override {
    SetTunnelIdleLimitForTest(0);
    ProxyEnvTest::TearDown();
  }

  static void NonStandardPorts(uint32_t on) {
    ProxySettings s;
    s.TunnelNonStandardPorts = on;
    PublishProxySettings(s);
  }

  // The connection and CONNECT request of a client at client.fd[0], with
  // early bytes behind the head.
  struct Call {
    SocketPair client;
    HttpProxyConnection conn;
    HttpProxyRequest request;
    Call(const std::string& target, const std::string& early = "") {
      conn.sock = client.fd[0];
      conn.client.sin_family = AF_INET;
      conn.client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      conn.client_text = "127.0.0.1";
      const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
      request.buffer = static_cast<char*>(GWmalloc(head.size() + 1));
      std::memcpy(request.buffer, head.data(), head.size());
      request.length = static_cast<uint32_t>(head.size());
      request.method = "CONNECT";
      request.url = request.target = target;
      if (!early.empty()) {
        conn.pipeline = static_cast<char*>(GWmalloc(early.size() + 1));
        std::memcpy(conn.pipeline, early.data(), early.size());
        conn.pipeline_length = static_cast<uint32_t>(early.size());
      }
    }
  };
};

TEST(TunnelPortAllowed, PortRule) {
  struct Case {
    uint16_t port;
    uint32_t non_standard;
    uint32_t smtp;
    int allowed;
  } cases[] = {
      {443, 0, 0, 1}, {80, 0, 0, 1},  {8443, 0, 0, 0}, {8443, 1, 0, 1}, {22, 1, 1, 1},
      {25, 0, 0, 0},  {25, 1, 0, 0},  {25, 0, 1, 0},   {25, 1, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TunnelPortAllowed(c.port, c.non_standard, c.smtp), c.allowed) << c.port << c.non_standard << c.smtp;
}

TEST_F(TunnelTest, RelayCarriesBothDirectionsUntilASideCloses) {
  SocketPair server;
  SocketPair client;
  uint32_t bytes = 0;
  std::thread relay([&] { RelayTunnel(server.fd[0], client.fd[0], &bytes); });
  const std::string up(100000, 'u');
  std::thread writer([&] { send(client.fd[1], up.data(), up.size(), MSG_NOSIGNAL); });
  EXPECT_EQ(ReadUntil(server.fd[1], up), up);
  writer.join();
  server.Send("\x16\x03\x01 down");
  EXPECT_EQ(ReadUntil(client.fd[1], "down"), "\x16\x03\x01 down");
  server.CloseEnd(1);  // the server closes: the tunnel ends
  relay.join();
  EXPECT_EQ(bytes, up.size() + 8);
}

TEST_F(TunnelTest, RelayEndsAfterTheIdleLimitAndAtTheStop) {
  SetTunnelIdleLimitForTest(200);
  {
    SocketPair server;
    SocketPair client;
    uint32_t bytes = 0;
    const uint32_t start = plat::TickMs();
    RelayTunnel(server.fd[0], client.fd[0], &bytes);
    EXPECT_GE(plat::TickMs() - start, 200u);
    EXPECT_EQ(bytes, 0u);
  }
  SetTunnelIdleLimitForTest(0);
  {
    SocketPair server;
    SocketPair client;
    uint32_t bytes = 0;
    StopFlag.store(1);
    RelayTunnel(server.fd[0], client.fd[0], &bytes);  // returns at once
    StopFlag.store(0);
  }
}

TEST_F(TunnelTest, DirectTunnelRelaysTheEarlyBytesFirst) {
  NonStandardPorts(1);
  LoopbackServer echo(Echo);
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  Call call(target, "early bytes|");
  std::thread tunnel([&] { ProxyTunnel(call.conn, call.request); });
  EXPECT_EQ(ReadUntil(call.client.fd[1], "|"), "HTTP/1.1 200 OK\r\n\r\nearly bytes|");
  call.client.Send("later");
  EXPECT_EQ(ReadUntil(call.client.fd[1], "later"), "later");
  call.client.CloseEnd(1);
  tunnel.join();
  EXPECT_EQ(call.request.status, 200u);
  EXPECT_EQ(call.request.bytes, 2u * (12 + 5));
  EXPECT_EQ(call.conn.keep_alive, 0u);
  EXPECT_EQ(call.conn.pipeline, nullptr);
}

TEST_F(TunnelTest, RefusalsAndFailuresAreAnsweredExactly) {
  int free_port;
  {
    LoopbackServer nobody([](int) {});
    free_port = nobody.port();
  }  // nothing listens there any more
  struct Case {
    uint32_t non_standard;
    std::string target;
    uint32_t status;
    std::string answer;  // exact, or the start of it for a 504
  } cases[] = {
      {0, "127.0.0.1:8443", 403,
       OwnAnswer("HTTP/1.1 403 Access Denied",
                 "Error:  Access denied.  This proxy will not allow tunnelled connections to port 8443")},
      {1, "127.0.0.1:25", 403,
       OwnAnswer("HTTP/1.1 403 Access Denied",
                 "Error:  Access denied.  This proxy will not allow tunnelled connections to port 25")},
      {1, "127.0.0.1:70000", 400,
       OwnAnswer("HTTP/1.1 400 Bad Request", "Error:  Unsupported request for server 127.0.0.1:70000, port 0")},
      {1, "u:p@127.0.0.1:4x3", 400,
       OwnAnswer("HTTP/1.1 400 Bad Request", "Error:  Unsupported request for server 127.0.0.1:4x3, port 0")},
      {1, "127.0.0.1:" + std::to_string(free_port), 504,
       "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\nContent-type: text/plain\r\n"},
  };
  for (const Case& c : cases) {
    NonStandardPorts(c.non_standard);
    Call call(c.target, "early");
    ProxyTunnel(call.conn, call.request);
    const std::string got = call.client.ReadAll(1, 100);
    if (c.status == 504) {
      EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.target;
      EXPECT_NE(got.find("Error:  Unable to connect to server 127.0.0.1"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.target;
    }
    EXPECT_EQ(call.request.status, c.status) << c.target;
    EXPECT_EQ(call.request.error_text, got.substr(got.find("\r\n\r\n") + 4)) << c.target;
    EXPECT_EQ(call.conn.keep_alive, 0u);
  }
}

TEST_F(TunnelTest, UpstreamGetsTheEarlyBytesOnlyAfterItOpenedTheTunnel) {
  NonStandardPorts(1);
  for (const bool opens : {true, false}) {
    std::string head;
    std::string after_head;
    LoopbackServer upstream([&](int c) {
      head = ReadUntil(c, "\r\n\r\n");
      const std::string answer = opens ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                       : "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nauth";
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (opens) {
        Echo(c);
        return;
      }
      after_head = ReadUntil(c, "never");  // until the gateway closes
    });
    GatewaySettings g;
    g.HTTPProxy = "127.0.0.1:" + std::to_string(upstream.port());
    PublishSettings(g);
    Call call("origin.invalid:8443", "early|");
    std::thread tunnel([&] { ProxyTunnel(call.conn, call.request); });
    if (opens) {
      EXPECT_EQ(ReadUntil(call.client.fd[1], "|"), "HTTP/1.1 200 Connection established\r\n\r\nearly|");
    } else {
      EXPECT_EQ(ReadUntil(call.client.fd[1], "auth"),
                "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nauth");
    }
    call.client.CloseEnd(1);
    tunnel.join();
    upstream.Join();
    EXPECT_EQ(head, "CONNECT origin.invalid:8443 HTTP/1.1\r\nHost: origin.invalid:8443\r\n\r\n");
    EXPECT_EQ(after_head, "");
    EXPECT_EQ(call.request.status, 200u);  // the upstream's answer is its own business
  }
}

// An identity host's server is reached by tunnel on 443 only, whichever
// name or number of its address the CONNECT gives: the rule looks at the
// addresses dialled, against the entries' addresses and the addresses
// identity was sent to. Other hosts still tunnel on port 80 and the like.
TEST_F(TunnelTest, IdentityHostsAreKnownByTheAddressesDialled) {
  NonStandardPorts(1);
  SetTunnelIdleLimitForTest(2000);  // a tunnel opened in error ends soon
  RadiusSettings radius;
  radius.IncludeMSISDN = 1;
  PublishRadiusSettings(radius);
  std::ifstream hosts_file("/etc/hosts");
  bool localhost = false;
  for (std::string line; std::getline(hosts_file, line);)
    localhost = localhost || (line.rfind("127.0.0.1", 0) == 0 && line.find("localhost") != std::string::npos);
  struct Case {
    std::string entries;  // IncludeMSISDNForDomain keys
    std::string kept;     // a host whose addresses identity was sent to
    std::string host;     // of the CONNECT target, at the server's port
    bool refused;
  };
  std::vector<Case> cases = {
      {"IncludeMSISDNForDomain1=127.0.0.2\r\nIncludeMSISDNForDomain2=127.0.0.1\r\n", "", "127.0.0.1", true},
      {"IncludeMSISDNForDomain1=127.0.0.1\r\n", "", "127.000.000.001", true},
      {"IncludeMSISDNForDomain1=2130706433\r\n", "", "127.0.0.1", true},
      {"IncludeMSISDNForDomain1=127.0.0.2\r\n", "", "127.0.0.1", false},
      // A server identity was sent to, though no entry names its address.
      {"IncludeMSISDNForDomain1=127.0.0.2\r\n", "127.0.0.1", "127.0.0.1", true},
      {"", "127.0.0.1", "2130706433", true},
      {"", "127.0.0.3", "127.0.0.1", false},
  };
  if (localhost) {
    cases.push_back({"IncludeMSISDNForDomain1=localhost\r\n", "", "127.0.0.1", true});
    cases.push_back({"IncludeMSISDNForDomain1=127.0.0.1\r\n", "", "localhost", true});
    cases.push_back({"", "127.0.0.1", "localhost", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries + c.kept + " " + c.host);
    plat::IniFile ini;
    ini.LoadText("[TOLVA]\r\n" + c.entries);
    FreeDomainLists();
    RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
    ForgetIdentityServerAddresses();
    KeepIdentityServerHost(c.kept.c_str());
    bool reached = false;
    {
      LoopbackServer server([&](int sock) {
        reached = true;
        Echo(sock);
      });
      const std::string port = std::to_string(server.port());
      const std::string refusal =
          OwnAnswer("HTTP/1.1 403 Access Denied",
                    "Error:  Access denied.  This proxy will not allow tunnelled connections to port " + port);
      for (const bool upstream : {false, true}) {
        if (upstream && !c.refused) continue;  // an upstream that opens is shown below
        GatewaySettings g;
        if (upstream) g.HTTPProxy = "127.0.0.1:" + port;  // the server stands in for an upstream
        PublishSettings(g);
        Call call(c.host + ":" + port, "X-MSISDN: 4915550999|");
        std::thread tunnel([&] { ProxyTunnel(call.conn, call.request); });
        if (c.refused) {
          EXPECT_EQ(ReadUntil(call.client.fd[1], "port " + port), refusal) << (upstream ? "upstream" : "direct");
        } else {
          EXPECT_EQ(ReadUntil(call.client.fd[1], "|"), "HTTP/1.1 200 OK\r\n\r\nX-MSISDN: 4915550999|");
        }
        call.client.CloseEnd(1);
        tunnel.join();
        EXPECT_EQ(call.request.status, c.refused ? 403u : 200u) << (upstream ? "upstream" : "direct");
      }
    }  // the server is gone: whatever reached it has been recorded
    EXPECT_EQ(reached, !c.refused);
  }
  PublishSettings(GatewaySettings{});
  FreeDomainLists();
  ForgetIdentityServerAddresses();
  PublishRadiusSettings(RadiusSettings{});
}

}  // namespace
