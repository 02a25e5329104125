// Socket helpers against loopback only: ConnectToServer to a listener made by
// the test on 127.0.0.1 (port 0), to a bound port that does not listen
// (refused) and to names that fail without asking a name server; the bind to
// IPAddress; WaitReadable through signals and time-outs; address formatting;
// which addresses, IPv4 and IPv6, and which host texts are this host.
#include "gateway/core/network_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core_test_env.h"
#include "gateway/core/process_state.h"
#include "platform/clock.h"

namespace {

// A TCP socket on 127.0.0.1 at a port chosen by the kernel; listening or
// merely bound (a bound port that does not listen refuses connections).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && listen(fd_, 8) != 0) || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "loopback socket: " << strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

  // True when a connection waits to be accepted.
  bool Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // Dotted address of the next connection's peer ("" when none is waiting).
  std::string AcceptPeer() const {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return "";
    close(c);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ConnectToServerTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    GatewaySettings s;
    s.Debug = 1;
    PublishSettings(s);
  }
  void TearDown() override {
    for (int fd : sockets_) close(fd);
    CoreEnvTest::TearDown();
  }

  int NewSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockets_.push_back(fd);
    return fd;
  }

  // Connects a new socket; error starts as "keep" so that untouched texts show.
  int Connect(const char* host, uint16_t port, std::string* error = nullptr, size_t size = 1024) {
    std::vector<char> text(size, '#');
    if (size > 0) std::snprintf(text.data(), size, "keep");
    const int result = ConnectToServer(NewSocket(), host, port, size ? text.data() : nullptr, size);
    if (error) *error = size ? std::string(text.data(), strnlen(text.data(), size)) : "";
    return result;
  }

  // Debug log lines without their "(slot) - time " prefix.
  std::vector<std::string> DebugTexts() const {
    std::vector<std::string> texts;
    for (const std::string& line : Lines("WAPDEBUG.LOG")) {
      const size_t after_time = line.find(' ', line.find(" - ") + 3);
      texts.push_back(after_time == std::string::npos ? line : line.substr(after_time + 1));
    }
    return texts;
  }

  static bool HostsFileNamesLocalhost() {
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);)
      if (std::regex_search(line, std::regex(R"(^\s*127\.0\.0\.1\s.*\blocalhost\b)"))) return true;
    return false;
  }

  std::vector<int> sockets_;
};

TEST_F(ConnectToServerTest, ConnectsToAListenerByAddressOrName) {
  LoopbackPort server(true);
  struct Case {
    const char* host;
    const char* error_after;  // a dotted address leaves the text alone, a name empties it
  };
  std::vector<Case> cases = {{"127.0.0.1", "keep"}, {"127.000.000.001", "keep"}, {"0127.0.0.01", "keep"}};
  if (HostsFileNamesLocalhost()) cases.push_back({"localhost", ""});  // from /etc/hosts, never a name server
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Connect(c.host, server.port(), &error), 1) << c.host;
    EXPECT_EQ(error, c.error_after) << c.host;
    EXPECT_EQ(server.AcceptPeer(), "127.0.0.1") << c.host;
  }
  EXPECT_EQ(Connect("127.0.0.1", server.port(), nullptr, 0), 1);  // no error text at all
  EXPECT_TRUE(DebugTexts().empty());
}

TEST_F(ConnectToServerTest, ElsewhereNeverConnectsToThisHost) {
  LoopbackPort server(true);
  // The resolver's numeric forms of a loopback address name this host too
  // (an upstream proxy would resolve them).
  // A blank ends a number for the resolver, whatever follows it.
  std::vector<const char*> hosts = {"127.0.0.1", "127.9.9.9",    "0.0.0.0",    "2130706433",
                                    "0x7f.1",    "017700000001", "0x7F000001", "127.1", "0", "127.0.0.1 x",
                                    // a URL reader's: a hexadecimal part without digits is 0
                                    "0x7f.0x.0x.1", "0x", "0X", "0x.0x.0x.0x", "0X7F.1"};
  if (HostsFileNamesLocalhost()) hosts.push_back("localhost");
  for (const char* host : hosts) {
    char error[200] = "keep";
    int refused = 0;
    EXPECT_EQ(ConnectToServerElsewhere(NewSocket(), host, server.port(), &refused, error, sizeof error), 0) << host;
    EXPECT_EQ(refused, 1) << host;
    EXPECT_EQ(std::string(error),
              std::string("Error:  Connection not allowed to server ") + host + " -- Destination on this host");
    EXPECT_FALSE(server.Pending()) << host << ": no connection was made";
    EXPECT_EQ(HostIsThisHost(host), 1) << host;
  }
  in_addr a{};
  for (const char* dotted : {"127.0.0.1", "0.0.0.0", "127.255.255.255"}) {
    inet_pton(AF_INET, dotted, &a);
    EXPECT_EQ(IsThisHostAddress(a), 1) << dotted;
  }
  inet_pton(AF_INET, "192.0.2.77", &a);  // documentation range: on no interface of a test machine
  EXPECT_EQ(IsThisHostAddress(a), 0);
  // Leading zeros make a dotted part octal for the resolver, but not for a
  // connect: both readings are looked at.
  EXPECT_EQ(HostIsThisHost("0177.0.0.1"), 1);
  for (const char* elsewhere :
       {"192.0.2.77", "3221226061", "0xc0.0x00.0x02.0x4d", "192.2.77", "", "0xg", "192.0.2.77 x", "0xc0.0x.2.77"})
    EXPECT_EQ(HostIsThisHost(elsewhere), 0) << elsewhere;
  sockaddr_in client{};
  client.sin_addr.s_addr = htonl(0x7F000005);
  EXPECT_EQ(IsLoopbackClient(client), 1);
  client.sin_addr.s_addr = htonl(0x0AC80001);
  EXPECT_EQ(IsLoopbackClient(client), 0);
  // A connected socket's peer on this host.
  const int sock = NewSocket();
  ASSERT_EQ(ConnectToServer(sock, "127.0.0.1", server.port(), nullptr, 0), 1);
  EXPECT_EQ(PeerIsThisHost(sock), 1);
  server.AcceptPeer();
}

// Names with addresses the test gives them (see MixedNames).
struct MixedName {
  const char* name;
  std::vector<const char*> addresses;  // numeric, in the order the resolver lists them
};
const MixedName kMixedNames[] = {
    {"here-first.test", {"127.0.0.1", "255.255.255.255"}},
    {"here-last.test", {"255.255.255.255", "127.0.0.1"}},
    {"here6.test", {"::1", "255.255.255.255"}},
    {"here-only.test", {"127.0.0.1", "::1"}},
};

// A resolver for kMixedNames only: each numeric address looked up on its own
// and the lists joined (freeaddrinfo frees them node by node).
int MixedNames(const char* node, const char*, const addrinfo* hints, addrinfo** out) {
  *out = nullptr;
  for (const MixedName& n : kMixedNames) {
    if (std::strcmp(n.name, node) != 0) continue;
    addrinfo** tail = out;
    for (const char* address : n.addresses) {
      addrinfo numeric = *hints;
      numeric.ai_flags |= AI_NUMERICHOST;
      if (getaddrinfo(address, nullptr, &numeric, tail) != 0) return EAI_FAIL;
      while (*tail) tail = &(*tail)->ai_next;
    }
    return 0;
  }
  return EAI_NONAME;
}

// A name with an address of this host and one elsewhere whose connect fails
// gets the connect failure, as any name does, not the refusal kept for names
// of this host alone; this host's address is never connected to. (The
// address elsewhere is the limited broadcast one: a TCP connect to it fails
// before anything is sent.)
TEST_F(ConnectToServerTest, ElsewhereGivesTheConnectFailureOfANameWithAnAddressElsewhere) {
  LoopbackPort server(true);
  SetConnectResolverForTest(MixedNames);
  for (const MixedName& n : kMixedNames) {
    const bool elsewhere = std::string(n.name) != "here-only.test";
    char error[200] = "keep";
    int refused = -1;
    EXPECT_EQ(ConnectToServerElsewhere(NewSocket(), n.name, server.port(), &refused, error, sizeof error), 0) << n.name;
    EXPECT_EQ(refused, elsewhere ? 0 : 1) << n.name;
    const std::string text = error;
    if (elsewhere) {
      EXPECT_EQ(text.rfind(std::string("Error:  Unable to connect to server ") + n.name + " (Winsock Error ", 0), 0u)
          << n.name << ": " << text;
      EXPECT_NE(text.find(" -- 255.255.255.255:" + std::to_string(server.port()) + ")"), std::string::npos)
          << n.name << ": " << text;
    } else {
      EXPECT_EQ(text, std::string("Error:  Connection not allowed to server ") + n.name + " -- Destination on this host");
    }
  }
  SetConnectResolverForTest(nullptr);
  EXPECT_FALSE(server.Pending()) << "no connection was made";
}

// A veto sees the addresses the connect would dial, before any is dialled:
// one refused address stops the call with nothing dialled.
TEST_F(ConnectToServerTest, VetoSeesTheDialledAddressesFirst) {
  LoopbackPort server(true);
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  std::vector<std::string> seen;
  const AddressVeto refuse_loopback = [&](in_addr a) {
    seen.push_back(inet_ntoa(a));
    return a.s_addr == loopback.s_addr;
  };
  const AddressVeto refuse_none = [](in_addr) { return false; };
  std::vector<const char*> hosts = {"127.0.0.1", "127.000.000.001"};
  if (HostsFileNamesLocalhost()) hosts.push_back("localhost");
  for (const char* host : hosts) {
    for (const bool elsewhere : {false, true}) {
      SCOPED_TRACE(std::string(host) + (elsewhere ? " elsewhere" : ""));
      char error[200] = "keep";
      int vetoed = -1, refused = -1;
      seen.clear();
      const int connected = ConnectToServerVetoed(NewSocket(), host, server.port(), elsewhere, refuse_loopback,
                                                  &vetoed, &refused, error, sizeof error);
      EXPECT_EQ(connected, 0);
      if (elsewhere) {  // this host is refused as such before any veto
        EXPECT_EQ(refused, 1);
        continue;
      }
      EXPECT_EQ(vetoed, 1);
      EXPECT_EQ(refused, 0);
      EXPECT_EQ(std::string(error), "keep");
      EXPECT_FALSE(server.Pending()) << "nothing was dialled";
      EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
      int vetoed_none = -1;
      EXPECT_EQ(ConnectToServerVetoed(NewSocket(), host, server.port(), false, refuse_none, &vetoed_none, &refused,
                                      error, sizeof error),
                1);
      EXPECT_EQ(vetoed_none, 0);
      EXPECT_EQ(server.AcceptPeer(), "127.0.0.1");
    }
  }
}

TEST(NumericHostReadings, BothReadingsOnce) {
  struct Case {
    const char* host;
    std::vector<std::string> readings;
  } cases[] = {
      {"127.0.0.9", {"127.0.0.9"}},
      {"127.000.000.009", {"127.0.0.9"}},  // octal 9 is no number for a resolver
      {"127.0.0.09", {"127.0.0.9"}},
      {"127.0.0.011", {"127.0.0.11", "127.0.0.9"}},  // decimal for the connect, octal for a resolver
      {"2130706441", {"127.0.0.9"}},
      {"0x7f000009", {"127.0.0.9"}},
      {"127.9", {"127.0.0.9"}},
      {"0x7f.0x.0x.1", {"127.0.0.1"}},  // a URL reader's: a hex part without digits is 0
      {"0x", {"0.0.0.0"}},
      {"0xa.0x.0x.5", {"10.0.0.5"}},
      {"0x.0x.0x.0x", {"0.0.0.0"}},
      {"0X7F.1", {"127.0.0.1"}},
      {"0x7f.0x.0x.0x9", {"127.0.0.9"}},
      {"0x7f.0x..1", {}},
      {"0x7f.0x.0x.example", {}},
      {"content.example", {}},
      {"127.0.0.9.example", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const in_addr a : NumericHostReadings(c.host)) got.push_back(inet_ntoa(a));
    EXPECT_EQ(got, c.readings) << c.host;
    if (c.readings.empty()) continue;  // a name would be looked up
    got.clear();
    for (const in_addr a : HostIPv4Addresses(c.host)) got.push_back(inet_ntoa(a));
    EXPECT_EQ(got, c.readings) << c.host;
  }
}

// IPv6 addresses that reach this host, and the host texts that name them:
// never connected to (connections are IPv4), refused as this host when they
// are this host, unresolved when not.
TEST_F(ConnectToServerTest, IPv6AddressesOfThisHostCountAsThisHost) {
  struct Case {
    const char* address;
    int this_host;
  };
  const Case cases[] = {
      {"::1", 1},                // loopback
      {"::", 1},                 // unspecified: reaches this host as 0.0.0.0 does
      {"::ffff:127.0.0.1", 1},   // IPv4-mapped: the IPv4 address decides
      {"::ffff:127.9.9.9", 1},   {"::ffff:0.0.0.0", 1},
      {"fe80::1", 1},            // link-local, fe80::/10
      {"fe80::a:b:c:d", 1},      {"febf:ffff::1", 1},
      {"::ffff:192.0.2.77", 0},  {"2001:db8::1", 0},  // documentation ranges
      {"fec0::1", 0},            {"fe7f::1", 0},      // just beside fe80::/10
      {"::2", 0},                {"::127.0.0.1", 0},  // IPv4-compatible: not routed to IPv4
      {"::ffff:0:127.0.0.1", 0}, {"64:ff9b::7f00:1", 0},  // translated forms: another host's
  };
  LoopbackPort server(true);
  for (const Case& c : cases) {
    in6_addr a{};
    ASSERT_EQ(inet_pton(AF_INET6, c.address, &a), 1) << c.address;
    EXPECT_EQ(IsThisHostAddress(a), c.this_host) << c.address;
    EXPECT_EQ(HostIsThisHost(c.address), c.this_host) << c.address;
    char error[200] = "keep";
    int refused = 0;
    EXPECT_EQ(ConnectToServerElsewhere(NewSocket(), c.address, server.port(), &refused, error, sizeof error), 0)
        << c.address;
    EXPECT_EQ(refused, c.this_host) << c.address;
    const std::string text = c.this_host ? " -- Destination on this host" : " -- cannot resolve host name)";
    EXPECT_NE(std::string(error).find(text), std::string::npos) << c.address << ": " << error;
  }
  EXPECT_FALSE(server.Pending()) << "no connection was made";
  // The machine's own addresses, and its IPv4 ones mapped.
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET6) {
      EXPECT_EQ(IsThisHostAddress(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr), 1) << i->ifa_name;
    } else if (i->ifa_addr->sa_family == AF_INET) {
      in6_addr mapped{};
      mapped.s6_addr[10] = mapped.s6_addr[11] = 0xFF;
      std::memcpy(mapped.s6_addr + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      EXPECT_EQ(IsThisHostAddress(mapped), 1) << i->ifa_name;
    }
  }
  freeifaddrs(ifs);
}

TEST_F(ConnectToServerTest, FailuresAreReportedInTheLogAndTheErrorText) {
  LoopbackPort refused(false);
  const std::string port = std::to_string(refused.port());
  struct Case {
    const char* host;
    std::string pattern;
  };
  const std::string unable = R"(Error:  Unable to connect to server )";
  std::vector<Case> cases = {
      {"127.0.0.1", unable + R"(127\.0\.0\.1 \(Winsock Error \d+ -- 127\.0\.0\.1:)" + port + R"(\))"},
      {"127.00.0.1", unable + R"(127\.00\.0\.1 \(Winsock Error \d+ -- 127\.0\.0\.1:)" + port + R"(\))"},
      // names that fail locally: empty label, blank inside
      {"no-such-host..invalid", unable + R"(no-such-host\.\.invalid \(Winsock Error \d+ -- cannot resolve host name\))"},
      {"bad name", unable + R"(bad name \(Winsock Error \d+ -- cannot resolve host name\))"},
      // loose numeric forms are no address (and no name either)
      {"127.1", unable + R"(127\.1 \(Winsock Error \d+ -- cannot resolve host name\))"},
      {"2130706433", unable + R"(2130706433 \(Winsock Error \d+ -- cannot resolve host name\))"},
      {"0x7f.0.0.1", unable + R"(0x7f\.0\.0\.1 \(Winsock Error \d+ -- cannot resolve host name\))"},
  };
  if (HostsFileNamesLocalhost())
    cases.push_back({"localhost", unable + R"(localhost \(Winsock Error \d+ -- 127\.0\.0\.1:)" + port + R"(\))"});
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(Connect(c.host, refused.port(), &error), 0) << c.host;
    EXPECT_TRUE(std::regex_match(error, std::regex(c.pattern))) << error;
    const std::vector<std::string> texts = DebugTexts();
    ASSERT_FALSE(texts.empty()) << c.host;
    EXPECT_EQ(texts.back(), error) << c.host;
  }
}

TEST_F(ConnectToServerTest, EmptyHostFailsSilentlyAndErrorTextIsCut) {
  std::string error;
  EXPECT_EQ(Connect("", 80, &error), 0);
  EXPECT_EQ(error, "keep");
  EXPECT_EQ(ConnectToServer(NewSocket(), nullptr, 80, nullptr, 0), 0);
  EXPECT_TRUE(DebugTexts().empty());

  LoopbackPort refused(false);
  EXPECT_EQ(Connect("127.0.0.1", refused.port(), &error, 20), 0);
  EXPECT_EQ(error, "Error:  Unable to c");
  EXPECT_EQ(Connect("127.0.0.1", refused.port(), nullptr, 0), 0);
}

TEST_F(ConnectToServerTest, BindsToTheIPAddressSettingWhenItCan) {
  LoopbackPort server(true);
  struct Case {
    const char* ip_address;
    const char* peer;
  };
  const Case cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"127.0.0.1", "127.0.0.1"},
      {"", "127.0.0.1"},
      {"198.51.100.77", "127.0.0.1"},  // not an address of this machine: the bind fails, the connect goes on
      {"not an address", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    GatewaySettings s;
    s.IPAddress = c.ip_address;
    PublishSettings(s);
    EXPECT_EQ(Connect("127.0.0.1", server.port()), 1) << c.ip_address;
    EXPECT_EQ(server.AcceptPeer(), c.peer) << c.ip_address;
  }
}

// A listener whose accept queue is full: the kernel drops every further SYN,
// so a connect to it is never answered (as an origin that drops packets).
class SilentListener {
 public:
  SilentListener() : port_(false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "silent listener: " << strerror(errno);
    port_ = ntohs(a.sin_port);
    // Fill the queue: connects that complete until one is left waiting.
    for (int i = 0; i < 8; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) break;  // this one is not answered: the queue is full
    }
  }
  ~SilentListener() {
    for (int c : fillers_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_;
  std::vector<int> fillers_;
};

TEST_F(ConnectToServerTest, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  SilentListener silent;
  std::vector<char> error(256, 0);
  const uint32_t start = plat::TickMs();
  EXPECT_EQ(ConnectToServer(NewSocket(), "127.0.0.1", silent.port(), error.data(), error.size(), 1500), 0);
  const uint32_t took = plat::TickMs() - start;
  EXPECT_GE(took, 1500u);
  EXPECT_LT(took, 1500u + 10 * kConnectStopCheckMs);
  EXPECT_EQ(std::string(error.data()), "Error:  Unable to connect to server 127.0.0.1 (Winsock Error " +
                                            std::to_string(ETIMEDOUT) + " -- 127.0.0.1:" +
                                            std::to_string(silent.port()) + ")");
  // The socket is blocking again for its caller.
  EXPECT_EQ(fcntl(sockets_.back(), F_GETFL) & O_NONBLOCK, 0);
  // A shorter send time-out of the socket is the limit.
  const int sock = NewSocket();
  const timeval send_limit{0, 500000};
  ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit), 0);
  const uint32_t again = plat::TickMs();
  EXPECT_EQ(ConnectToServer(sock, "127.0.0.1", silent.port(), nullptr, 0, 60000), 0);
  EXPECT_LT(plat::TickMs() - again, 500u + 10 * kConnectStopCheckMs);
}

TEST_F(ConnectToServerTest, StopFlagEndsAConnectInProgress) {
  SilentListener silent;
  std::thread stopper([] {
    plat::SleepMs(300);
    StopFlag.store(1);
  });
  const uint32_t start = plat::TickMs();
  std::vector<char> error(256, 0);
  EXPECT_EQ(ConnectToServer(NewSocket(), "127.0.0.1", silent.port(), error.data(), error.size()), 0);
  const uint32_t took = plat::TickMs() - start;
  stopper.join();
  EXPECT_LT(took, 300u + 10 * kConnectStopCheckMs);
  EXPECT_NE(std::string(error.data()).find("(Winsock Error " + std::to_string(ECANCELED) + " -- "),
            std::string::npos)
      << error.data();
  StopFlag.store(0);
}

// ---- WaitReadable -------------------------------------------------------------

class WaitReadableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    struct sigaction sa {};
    sa.sa_handler = [](int) {};  // no SA_RESTART: a wait in progress sees EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
  }
  void TearDown() override {
    if (helper_.joinable()) helper_.join();
    sigaction(SIGUSR1, &old_, nullptr);
    for (int fd : pair_)
      if (fd >= 0) close(fd);
  }

  // Interrupts the calling thread with a signal every interval_ms, count
  // times, while it waits; then, when write_after is set, makes the socket
  // readable.
  void InterruptThenWrite(int count, uint32_t interval_ms, bool write_after) {
    const pthread_t waiter = pthread_self();
    helper_ = std::thread([this, waiter, count, interval_ms, write_after] {
      for (int i = 0; i < count; ++i) {
        plat::SleepMs(interval_ms);
        pthread_kill(waiter, SIGUSR1);
      }
      if (write_after) (void)!write(pair_[1], "x", 1);
    });
  }

  int pair_[2] = {-1, -1};
  struct sigaction old_ {};
  std::thread helper_;
};

TEST_F(WaitReadableTest, ReadableForDataEndOfStreamAndNotForAnEmptySocket) {
  EXPECT_EQ(WaitReadable(pair_[0], 0), 0);
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  EXPECT_EQ(WaitReadable(pair_[0], 0), 1);
  char c;
  ASSERT_EQ(read(pair_[0], &c, 1), 1);
  EXPECT_EQ(WaitReadable(pair_[0], -5), 0);
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_EQ(WaitReadable(pair_[0], 0), 1);  // the peer closed: a read gives 0
  EXPECT_EQ(WaitReadable(-1, 0), -1);
  const int closed = dup(pair_[0]);
  close(closed);
  EXPECT_EQ(WaitReadable(closed, 0), -1);
}

TEST_F(WaitReadableTest, SignalsDoNotEndTheWait) {
  InterruptThenWrite(5, 20, true);
  const uint32_t start = plat::TickMs();
  EXPECT_EQ(WaitReadable(pair_[0], 30), 1);
  EXPECT_LT(plat::TickMs() - start, 10'000u);
}

TEST_F(WaitReadableTest, TimesOutAfterTheGivenSecondsDespiteSignals) {
  InterruptThenWrite(3, 300, false);
  const uint32_t start = plat::TickMs();
  EXPECT_EQ(WaitReadable(pair_[0], 1), 0);
  const uint32_t spent = plat::TickMs() - start;
  EXPECT_GE(spent, 990u);
  EXPECT_LT(spent, 1'600u);  // a signal at 900 ms does not start another full second
}

// ---- addresses -------------------------------------------------------------------

TEST(FormatIPAddress, DottedFirstByteFirst) {
  struct Case {
    const char* address;
    size_t size;
    const char* text;
  };
  const Case cases[] = {
      {"10.1.2.3", 16, "10.1.2.3"},
      {"255.255.255.255", 16, "255.255.255.255"},
      {"0.0.0.0", 16, "0.0.0.0"},
      {"192.168.100.200", 8, "192.168"},
      {"192.168.100.200", 1, ""},
  };
  for (const Case& c : cases) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, c.address, &a.sin_addr), 1);
    std::vector<char> out(c.size, '#');
    FormatIPAddress(&a, out.data(), out.size());
    EXPECT_STREQ(out.data(), c.text) << c.address;
  }
  char out[16];
  FormatIPAddress(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "127.0.0.1");
  FormatIPAddress(nullptr, nullptr, 16);
}

TEST(IsLocalAddress, LoopbackIsLocalWithoutAskingTheNetwork) {
  EXPECT_EQ(IsLocalAddress("127.0.0.1"), 1);
  EXPECT_EQ(IsLocalAddress(""), 0);
  EXPECT_EQ(IsLocalAddress(nullptr), 0);
}

}  // namespace
