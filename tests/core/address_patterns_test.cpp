// IPv4 address patterns and lists, and the connect-only rule over a real
// loopback connection (its local address is what the gateway-address list sees).
#include "gateway/core/address_patterns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/core/connect_only.h"
#include "gateway/core/settings.h"
#include "core_test_env.h"

namespace {

TEST(AddressPatterns, MatchTable) {
  struct Case {
    const char* pattern;
    const char* address;
    int match;
  } cases[] = {
      {"10.*.*.*", "10.1.2.3", 1},
      {"10.*.*.*", "11.1.2.3", 0},
      {"10.*", "10.7.0.0", 1},          // missing parts are 0
      {"10.*", "10.7.0.1", 0},
      {"192.168.1.5", "192.168.1.5", 1},
      {"  192.168.1.5 \t", "192.168.1.5", 1},  // blanks around are cut
      {"192.168.1.256", "192.168.1.0", 0},     // part above 255
      {"1.2.3.4.5", "1.2.3.4", 0},             // five parts
      {"1.2.a.4", "1.2.0.4", 0},               // a letter
      {"1.2*5.3.4", "1.2.3.4", 0},             // digits after "*"
      {"1.*5.3.4", "1.9.3.4", 0},
      {"1.5*.3.4", "1.9.3.4", 1},              // "*" last in its part is a wildcard
      {"99999999999999999999.1.1.1", "1.1.1.1", 0},  // long digit runs stay invalid
      {"*.*.*.*", "not an address", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchAddressPattern(c.pattern, c.address), c.match) << c.pattern << " / " << c.address;
}

// On failure every part is overwritten with -2. On success "*" becomes -1 and parts the pattern
// leaves out become 0.
TEST(AddressPatterns, InvalidPatternSetsEveryPartToMinusTwo) {
  int32_t parts[4];
  EXPECT_EQ(ParseAddressPattern("1.2.x", parts), 0);
  for (int32_t p : parts) EXPECT_EQ(p, -2);
  EXPECT_EQ(ParseAddressPattern("7.*", parts), 1);
  EXPECT_EQ(parts[0], 7);
  EXPECT_EQ(parts[1], -1);
  EXPECT_EQ(parts[2], 0);
  EXPECT_EQ(parts[3], 0);
}

TEST(AddressPatterns, Lists) {
  const std::string list("10.*.*.*\0" "192.168.1.1\0\0", 23);
  EXPECT_EQ(MatchAddressPatternList(list.c_str(), "10.9.9.9"), 1);
  EXPECT_EQ(MatchAddressPatternList(list.c_str(), "192.168.1.1"), 1);
  EXPECT_EQ(MatchAddressPatternList(list.c_str(), "192.168.1.2"), 0);
  const std::string empty(2, '\0');
  // A list whose first pattern is empty covers every address, so an unset list does not restrict
  // anything.
  EXPECT_EQ(MatchAddressPatternList(empty.c_str(), "1.2.3.4"), 1);
}

class ConnectOnlyTest : public CoreEnvTest {};

TEST_F(ConnectOnlyTest, SwitchAndBothLists) {
  // A loopback connection: its local address is 127.0.0.1.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0 so the kernel picks a free one; getsockname then writes the chosen port
  // back into addr for the connect call.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int sock = accept(listener, nullptr, nullptr);
  ASSERT_GE(sock, 0);
  // phone is the source address checked against the source-address list.
  sockaddr_in phone{};
  phone.sin_family = AF_INET;
  inet_pton(AF_INET, "10.20.30.40", &phone.sin_addr);

  struct Case {
    const char* ini;
    int covered;
  } cases[] = {
      {"", 0},
      {"IncludeMsisdnConnectOnly=Yes\nIncludeMsisdnConnectOnlySourceIP=1.1.1.1", 1},
      {"IncludeMsisdnConnectOnlyGWIP=127.0.0.*", 1},
      {"IncludeMsisdnConnectOnlyGWIP=10.0.0.1", 0},
      {"IncludeMsisdnConnectOnlySourceIP=1.2.3.4, 10.20.*.*", 1},  // blank after the comma
      {"IncludeMsisdnConnectOnlySourceIP=1.2.3.4;10.20.30.41", 0},
  };
  // Each case starts from default settings read from its own text, so nothing set by an earlier
  // case carries over to the next.
  for (const Case& c : cases) {
    plat::IniFile ini;
    ini.LoadText(std::string("[TOLVA]\n") + c.ini + "\n");
    PublishSettings(ReadGatewaySettings(ini, GatewaySettings{}, false));
    // The expected value is 1 when the rule covers this connection; with no lines at all it is 0.
    EXPECT_EQ(CheckMsisdnConnectOnly(sock, &phone), c.covered) << c.ini;
  }
  close(sock);
  close(client);
  close(listener);
}

}  // namespace
