// Admission of proxy connections: the cap on connections served, the cap on
// one address's connections waiting for a request (HTTP listeners only), and
// the counts going back as connections stop waiting and end.
#include "gateway/proxy/connection_limits.h"

#include <arpa/inet.h>

#include "tests/proxy/proxy_test_env.h"

namespace {

uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

class ConnectionLimitsTest : public ProxyEnvTest {
 protected:
  void TearDown() override {
    SetProxyConnectionCapForTest(0);
    ProxyEnvTest::TearDown();
  }
};

TEST_F(ConnectionLimitsTest, ComputedCapStaysBelowTheMachineLimit) {
  const uint32_t cap = ProxyConnectionCap();
  EXPECT_GE(cap, 1u);
  EXPECT_LE(cap, kProxyConnectionsMax);
}

TEST_F(ConnectionLimitsTest, ServedAndWaitingCaps) {
  const uint32_t base = ProxyConnectionsLive();
  const uint32_t refused = ProxyConnectionsRefused();
  SetProxyConnectionCapForTest(base + kProxyClientWaitingMax + 5);
  const uint32_t flood = Addr("10.9.0.1");
  const uint32_t other = Addr("10.9.0.2");

  // One address: kProxyClientWaitingMax waiting connections, then refused.
  for (uint32_t i = 0; i < kProxyClientWaitingMax; ++i) ASSERT_EQ(ProxyAdmitConnection(flood, true), 1) << i;
  EXPECT_EQ(ProxyAdmitConnection(flood, true), 0);
  EXPECT_EQ(ProxyConnectionsRefused(), refused + 1);
  // ICAP clients are not held to it (but counted); another address is served.
  EXPECT_EQ(ProxyAdmitConnection(flood, false), 1);
  EXPECT_EQ(ProxyAdmitConnection(other, true), 1);
  // Two of the flood's connections got their requests: room for one more.
  ProxyClientDoneWaiting(flood);
  ProxyClientDoneWaiting(flood);
  EXPECT_EQ(ProxyAdmitConnection(flood, true), 1);
  EXPECT_EQ(ProxyAdmitConnection(flood, true), 0);

  // The served cap: all addresses together.
  for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(ProxyAdmitConnection(Addr("10.9.1.1") + i, true), 1);
  EXPECT_EQ(ProxyConnectionsLive(), base + kProxyClientWaitingMax + 5);
  EXPECT_EQ(ProxyAdmitConnection(Addr("10.9.2.1"), true), 0);
  EXPECT_EQ(ProxyConnectionsRefused(), refused + 3);

  // Everything ends: the counts go back.
  for (uint32_t i = 0; i < kProxyClientWaitingMax; ++i) ProxyClientDoneWaiting(flood);
  ProxyClientDoneWaiting(other);
  for (uint32_t i = 0; i < 2; ++i) ProxyClientDoneWaiting(Addr("10.9.1.1") + i);
  for (uint32_t i = 0; i < kProxyClientWaitingMax + 5; ++i) ProxyConnectionEnded();
  EXPECT_EQ(ProxyConnectionsLive(), base);
  EXPECT_EQ(ProxyAdmitConnection(flood, true), 1);
  ProxyClientDoneWaiting(flood);
  ProxyConnectionEnded();
}

}  // namespace
