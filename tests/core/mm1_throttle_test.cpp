// The MM1 throttle: the interval and time-out values of the settings keys, the
// pass-through while off, spacing of two submissions, refusal after the wait
// limit while another holder keeps the machine-wide lock (and passage with the
// reject flag off), and StopFlag ending the spacing step. The test runs the
// throttle over a lock name of its own (the machine-wide name is shared with
// any gateway or other test run on this machine).
#include "gateway/core/mm1_throttle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core_test_env.h"
#include "gateway/core/stats.h"
#include "platform/clock.h"
#include "platform/named_lock.h"

namespace {

TEST(MM1Settings, IntervalAndTimeoutFromTheKeys) {
  struct Case {
    const char* limit;
    uint32_t interval;
  } cases[] = {
      {"10/60", 6000}, {"5", 200}, {"3", 333}, {"2 /10", 5000}, {"2/ 10", 500},
      {"0/10", 0},     {"x5", 0},  {"", 0},    {"1/0", 1000},   {"1/99999999999999", 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(MM1IntervalFromLimit(c.limit), c.interval) << c.limit;
  EXPECT_EQ(MM1TimeoutFromSetting(""), 120000u);
  EXPECT_EQ(MM1TimeoutFromSetting("0"), 120000u);
  EXPECT_EQ(MM1TimeoutFromSetting("30"), 30000u);
  EXPECT_EQ(MM1TimeoutFromSetting("99999999999"), 4294967295u);
}

class MM1ThrottleTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    SetMM1LockNameForTest(lock_name_);
  }
  void TearDown() override {
    SetMM1LockNameForTest("");
    unlink(("/dev/shm/" + lock_name_).c_str());
    SetMM1Settings(MM1Settings{});
    CoreEnvTest::TearDown();
  }
  static uint32_t Word(StatsWordIndex i) { return StatsWord(i).load(); }
  const std::string lock_name_ = "kavrix_test_mm1_" + std::to_string(getpid());
};

TEST_F(MM1ThrottleTest, OffSpacingTimeoutAndStop) {
  // Off: passes at once and counts nothing.
  const uint32_t exceeded_before = Word(MM1WaitExceeded);
  EXPECT_EQ(MM1CheckSubmit(), 1);
  EXPECT_EQ(Word(MM1QueueMax), 0u);

  // Spacing: the second of two submissions waits for the interval (counted
  // from before the first, so a slow first call cannot shorten it).
  SetMM1Settings({300, 5000, 1});
  uint32_t start = plat::TickMs();
  EXPECT_EQ(MM1CheckSubmit(), 1);
  EXPECT_EQ(MM1CheckSubmit(), 1);
  EXPECT_GE(plat::TickMs() - start, 290u);
  EXPECT_GE(Word(MM1MaxDelay), 250u);
  EXPECT_EQ(Word(MM1QueueDepth), 0u);
  EXPECT_GE(Word(MM1QueueMax), 1u);

  // Another holder keeps the lock past the wait limit: refused, or let
  // through with the reject flag off.
  plat::NamedLock other;
  ASSERT_TRUE(other.Open(lock_name_));
  ASSERT_TRUE(other.TryLock());
  SetMM1Settings({10, 100, 1});
  start = plat::TickMs();
  EXPECT_EQ(MM1CheckSubmit(), 0);
  EXPECT_GE(plat::TickMs() - start, 100u);
  EXPECT_EQ(Word(MM1WaitExceeded), exceeded_before + 1);
  SetMM1Settings({10, 100, 0});
  EXPECT_EQ(MM1CheckSubmit(), 1);
  EXPECT_EQ(Word(MM1WaitExceeded), exceeded_before + 2);
  EXPECT_EQ(Word(MM1QueueDepth), 0u);
  other.Close();

  // A stop ends the spacing step at once: a 60 s interval does not hold it.
  SetMM1Settings({60000, 120000, 1});
  StopFlag.store(1);
  start = plat::TickMs();
  EXPECT_EQ(MM1CheckSubmit(), 1);
  EXPECT_LT(plat::TickMs() - start, 5000u);
}

}  // namespace
