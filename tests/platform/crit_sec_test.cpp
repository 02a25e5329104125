// Critical sections: a plain one refuses a second entry by its holder (a
// try fails, an enter ends the process with a report instead of hanging); a
// re-entrant one nests. Both exclude other threads.
#include "platform/crit_sec.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CritSecTest, HolderCannotEnterAgainOthersWait) {
  plat::CritSec cs;
  {
    plat::CritSecLock hold(cs);
    EXPECT_FALSE(cs.TryEnterFor(0));
    EXPECT_FALSE(cs.TryEnterFor(20));
    bool other = true;
    std::thread([&] { other = cs.TryEnterFor(0); }).join();
    EXPECT_FALSE(other);
  }
  bool other = false;
  std::thread([&] {
    other = cs.TryEnterFor(0);
    if (other) cs.Leave();
  }).join();
  EXPECT_TRUE(other);
}

TEST(CritSecDeathTest, EnteringTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  plat::CritSec cs;
  EXPECT_DEATH(
      {
        plat::CritSecLock outer(cs);
        plat::CritSecLock inner(cs);
      },
      "CritSec entered twice by one thread");
}

TEST(ReentrantCritSecTest, HolderNests) {
  plat::ReentrantCritSec cs;
  plat::CritSecLock outer(cs);
  {
    plat::CritSecLock inner(cs);
    EXPECT_TRUE(cs.TryEnterFor(0));
    cs.Leave();
  }
  bool other = true;
  std::thread([&] { other = cs.TryEnterFor(0); }).join();
  EXPECT_FALSE(other);
}

}  // namespace
