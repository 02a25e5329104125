// Admission of proxy connections: the cap on connections served, the cap on
// one address's connections waiting for a request (HTTP listeners only), the
// address remembered per socket, and the counts going back as connections
// stop waiting and end.
#include "gateway/proxy/connection_limits.h"

#include <arpa/inet.h>

#include <vector>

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

  // Admits a connection under a made-up descriptor number; true when admitted.
  bool Admit(uint32_t address, bool per_client = true) {
    const int sock = next_sock_++;
    if (!ProxyAdmitConnection(sock, address, per_client)) return false;
    admitted_.push_back(sock);
    return true;
  }

  int next_sock_ = 1000000;
  std::vector<int> admitted_;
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
  for (uint32_t i = 0; i < kProxyClientWaitingMax; ++i) ASSERT_TRUE(Admit(flood)) << i;
  EXPECT_EQ(ProxyAdmittedAddress(admitted_.front()), flood);
  EXPECT_FALSE(Admit(flood));
  EXPECT_EQ(ProxyConnectionsRefused(), refused + 1);
  // ICAP clients are not held to it (but counted); another address is served.
  EXPECT_TRUE(Admit(flood, false));
  EXPECT_TRUE(Admit(other));
  // Two of the flood's connections got their requests: room for one more.
  ProxyClientDoneWaiting(flood);
  ProxyClientDoneWaiting(flood);
  EXPECT_TRUE(Admit(flood));
  EXPECT_FALSE(Admit(flood));

  // The served cap: all addresses together.
  EXPECT_TRUE(Admit(Addr("10.9.1.1")));
  EXPECT_TRUE(Admit(Addr("10.9.1.2")));
  EXPECT_EQ(ProxyConnectionsLive(), base + kProxyClientWaitingMax + 5);
  EXPECT_FALSE(Admit(Addr("10.9.2.1")));
  EXPECT_EQ(ProxyConnectionsRefused(), refused + 3);

  // Everything ends: the counts go back. The two that got their requests
  // end without waiting; an unknown descriptor changes nothing.
  ProxyConnectionEnded(admitted_[0], false);
  ProxyConnectionEnded(admitted_[1], false);
  for (size_t i = 2; i < admitted_.size(); ++i) ProxyConnectionEnded(admitted_[i], true);
  ProxyConnectionEnded(-5, true);
  EXPECT_EQ(ProxyConnectionsLive(), base);
  EXPECT_EQ(ProxyAdmittedAddress(admitted_.front()), 0u);
  admitted_.clear();
  for (uint32_t i = 0; i < kProxyClientWaitingMax; ++i) ASSERT_TRUE(Admit(flood)) << "the flood's count is back to 0";
  for (int sock : admitted_) ProxyConnectionEnded(sock, true);
}

}  // namespace
