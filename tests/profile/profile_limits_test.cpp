// What differs between the 32-bit and the 64-bit build profiles, checked in
// each profile's own build: the worker-queue add limits and the defaults of
// the settings that depend on the profile.
#include <memory>

#include "gateway/core/settings.h"
#include "gateway/identity/thread_queue.h"
#include "tests/core/core_test_env.h"

namespace {

struct Expected {
  uint32_t http_queue, radius_queue, wdp_queue;
  uint32_t thread_pool_default;
  uint64_t max_download_default;
};

constexpr uint64_t kMB = 1048576;
const Expected kExpected = kProfile == Profile::P64 ? Expected{4000, 500, 1000, 1, 500 * kMB}
                                                        : Expected{500, 500, 500, 0, 100 * kMB};

class ProfileLimitsTest : public CoreEnvTest {};

// Fills a queue with entries whose workers gave up: limit + 1 are linked, the
// next add is refused, and a dispatch frees them all without taking the item.
void CheckLimit(const char* label, uint32_t limit) {
  SCOPED_TRACE(label);
  ThreadQ<std::unique_ptr<int>> q(label, limit, "worker");
  for (uint32_t i = 0; i <= limit; ++i) {
    ASSERT_EQ(q.Add(std::make_unique<ThreadQ<std::unique_ptr<int>>::Entry>().release()), 1) << i;
  }
  auto refused = std::make_unique<ThreadQ<std::unique_ptr<int>>::Entry>();
  EXPECT_EQ(q.Add(refused.get()), 0);
  auto item = std::make_unique<int>(1);
  EXPECT_EQ(q.Dispatch(item), 0);
  EXPECT_EQ(q.Count(), 0u);
}

TEST_F(ProfileLimitsTest, QueueAddLimits) {
  GatewaySettings s;
  s.EnableThreadPool = 1;
  PublishSettings(s);
  CheckLimit("HTTP", kHTTPThreadQLimit);
  CheckLimit("Radius", kRadiusThreadQLimit);
  CheckLimit("WDP", kWDPThreadQLimit);
  EXPECT_EQ(kHTTPThreadQLimit, kExpected.http_queue);
  EXPECT_EQ(kRadiusThreadQLimit, kExpected.radius_queue);
  EXPECT_EQ(kWDPThreadQLimit, kExpected.wdp_queue);
}

TEST_F(ProfileLimitsTest, SettingDefaults) {
  plat::IniFile ini;
  ini.LoadText("[TOLVA]\r\n");
  const GatewaySettings s = ReadGatewaySettings(ini, GatewaySettings{}, false);
  EXPECT_EQ(s.EnableThreadPool, kExpected.thread_pool_default);
  EXPECT_EQ(s.MaxDownloadSize, kExpected.max_download_default);
}

}  // namespace
