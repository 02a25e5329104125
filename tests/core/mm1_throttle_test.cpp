// The MM1 throttle: the interval and time-out values of the settings keys, the
// pass-through while off, spacing of two submissions, refusal after the wait
// limit while another holder keeps the machine-wide lock (and passage with the
// reject flag off), and StopFlag ending the spacing step; a lock name that
// another account made first is not used, yet submissions stay spaced and one
// at a time within the process, said once in the error log. The test runs the
// throttle over a lock name of its own (the machine-wide name is shared with
// any gateway or other test run on this machine).
#include "gateway/core/mm1_throttle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core_test_env.h"
#include "gateway/core/stats.h"
#include "platform/clock.h"
#include "platform/named_lock.h"
#include "platform/owned_name.h"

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

TEST_F(MM1ThrottleTest, AnotherAccountsLockIsReplacedWithinTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another account needs root";
  constexpr uid_t kOther = 65534;
  // That account made the name first and holds its lock for good.
  const std::string path = "/dev/shm/" + lock_name_;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, kOther, kOther), 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  SetClock(At(2031, 3, 7, 9, 5, 3, 0));

  // Four submissions from four threads with a 150 ms interval and a 5 s
  // limit: none is refused, and they pass one at a time, spaced.
  SetMM1Settings({150, 5000, 1});
  const uint32_t start = plat::TickMs();
  std::vector<int> results(4, -1);
  std::vector<std::thread> threads;
  for (int& r : results) threads.emplace_back([&r] { r = MM1CheckSubmit(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), 4);
  EXPECT_GE(plat::TickMs() - start, 3 * 150u - 10);
  EXPECT_EQ(Word(MM1WaitExceeded), 0u);
  EXPECT_EQ(Word(MM1QueueDepth), 0u);
  EXPECT_GE(Word(MM1QueueMax), 1u);

  // Said once, naming the account; the name is left as that account made it.
  const std::vector<std::string> lines = Lines("ERROR-20310307.LOG");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"ERROR MM1CheckSubmit\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("The lock " + lock_name_ + " belongs to another account (" + plat::AccountName(kOther) + ")"),
            std::string::npos)
      << lines[0];
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  close(fd);
}

}  // namespace
