// The inactivity pass over a session bucket whose lock another thread holds:
// the 64-bit profile passes over the bucket (its session goes at a later
// pass), the 32-bit profile waits for the lock.
#include <atomic>
#include <thread>

#include "gateway/core/profile.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/session_threads.h"
#include "gateway/identity/subscriber_directory.h"
#include "tests/core/core_test_env.h"

namespace {

class InactivityPassTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    RadiusInitSessionTable();
    WSPInitSessionTable();
  }
  void TearDown() override {
    WSPInitSessionTable();
    CoreEnvTest::TearDown();
  }
};

TEST_F(InactivityPassTest, BusyBucket) {
  const uint32_t address = 0x0100000A;
  WSPAllocSessionHandle(address, 0).reset();
  WSPMarkSessionsStale(address, 0);
  const uint32_t bucket = WSPAddressHash(address, 0);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    WSPSessionBucketLock lock(bucket);
    held = true;
    while (!release) plat::SleepMs(1);
  });
  while (!held) plat::SleepMs(1);
  if (kProfile == Profile::P64) {
    EXPECT_EQ(WSPInactivityPass(plat::TickMs), 0u);
    release = true;
    holder.join();
  } else {
    std::thread releaser([&] {
      plat::SleepMs(100);
      release = true;
    });
    EXPECT_EQ(WSPInactivityPass(plat::TickMs), 1u);
    releaser.join();
    holder.join();
  }
  EXPECT_EQ(WSPInactivityPass(plat::TickMs), kProfile == Profile::P64 ? 1u : 0u);
}

}  // namespace
