// Admission of proxy connections: the cap on connections served, the cap on
// one address's connections waiting for a request (HTTP listeners only), the
// address remembered per socket, and the counts going back as connections
// stop waiting and end.
#include "gateway/proxy/connection_limits.h"

#include <arpa/inet.h>
#include <sys/resource.h>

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

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// A machine like the development one: 8 cores, 24 GiB, Debian's defaults.
ProxyMachineLimits Machine() {
  ProxyMachineLimits m;
  m.threads_max = 192694;
  m.pid_max = 4194304;
  m.nproc = 96347;
  m.nofile = 1048576;
  m.memory = 24 * kGiB;
  m.map_count = 1048576;
  return m;
}

TEST(ProxyConnectionCapTest, SmallestShareOfTheMachineLimits) {
  struct Case {
    const char* what;
    ProxyMachineLimits limits;
    uint32_t cap;
    const char* binding;
  };
  auto with = [](auto change) {
    ProxyMachineLimits m = Machine();
    change(m);
    return m;
  };
  const Case cases[] = {
      {"nothing known", ProxyMachineLimits{}, UINT32_MAX, "none"},
      {"roomy machine: half of RLIMIT_NPROC", Machine(), 48173, "threads"},
      {"pid_max of 32,768", with([](auto& m) { m.pid_max = 32768; }), 16384, "threads"},
      {"lowered RLIMIT_NPROC", with([](auto& m) { m.nproc = 100; }), 50, "threads"},
      {"cgroup pids.max", with([](auto& m) { m.cgroup_pids = 4000; }), 2000, "threads"},
      {"threads-max alone", with([](auto& m) { m.threads_max = 9000; }), 4500, "threads"},
      // Descriptors: one per connection, a quarter of the limit kept.
      {"ulimit -n 20000", with([](auto& m) { m.nofile = 20000; }), 15000, "descriptors"},
      {"ulimit -n 1024", with([](auto& m) { m.nofile = 1024; }), 768, "descriptors"},
      {"ulimit -n 256", with([](auto& m) { m.nofile = 256; }), 192, "descriptors"},
      {"ulimit -n 3", with([](auto& m) { m.nofile = 3; }), 3, "descriptors"},
      // Memory: half of it at 256 KiB a connection; the lower of MemTotal and
      // the cgroup's limit comes in one field.
      {"512 MiB", with([](auto& m) { m.memory = 512 * kMiB; }), 1024, "memory"},
      {"4 GiB", with([](auto& m) { m.memory = 4 * kGiB; }), 8192, "memory"},
      // Mappings: 1,024 kept, three per connection thread.
      {"vm.max_map_count 65530", with([](auto& m) { m.map_count = 65530; }), 21502, "mappings"},
      {"vm.max_map_count below what is kept", with([](auto& m) { m.map_count = 1000; }), 1, "mappings"},
      // Address space and strict overcommit: half, over 2 MiB + 64 KiB of stacks.
      {"ulimit -v 4 GiB", with([](auto& m) { m.address_space = 4 * kGiB; }), 992, "address space"},
      {"CommitLimit 12 GiB (strict)", with([](auto& m) { m.commit_limit = 12 * kGiB; }), 2978, "commit limit"},
      {"beyond 32 bits", ProxyMachineLimits{uint64_t{1} << 40, 0, 0, 0, 0, 0, 0, 0, 0}, UINT32_MAX, "none"},
  };
  for (const Case& c : cases) {
    const char* binding = nullptr;
    EXPECT_EQ(ComputeProxyConnectionCap(c.limits, &binding), c.cap) << c.what;
    EXPECT_STREQ(binding, c.binding) << c.what;
  }
}

TEST(ProxyConnectionCapTest, ReadsThisProcessAndMachine) {
  const ProxyMachineLimits limits = ReadProxyMachineLimits();
  rlimit nofile{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
  EXPECT_EQ(limits.nofile, nofile.rlim_cur == RLIM_INFINITY ? 0 : nofile.rlim_cur);
  EXPECT_GT(limits.threads_max, 0u);
  EXPECT_GT(limits.pid_max, 0u);
  EXPECT_GT(limits.memory, 0u);
  EXPECT_GT(limits.map_count, 0u);
  // The cap in force is the computation over those limits (read once).
  EXPECT_EQ(ProxyConnectionCap(), ComputeProxyConnectionCap(limits));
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
