// Time: the millisecond tick is the low 32 bits of the monotonic clock, so
// waits compared by unsigned difference stay right across its wrap; sleeps
// last their full time even when a signal interrupts them; local time splits a
// moment into fields with the zone offset that TZ gives; the test seam replaces
// and restores the clock; month abbreviations for log and HTTP dates.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

TEST(TickMs, LowBitsOfTheMonotonicClock) {
  const uint32_t before = static_cast<uint32_t>(MonotonicMs());
  const uint32_t tick = plat::TickMs();
  const uint32_t after = static_cast<uint32_t>(MonotonicMs());
  EXPECT_LE(tick - before, after - before);
}

TEST(TickMs, UnsignedDifferenceAcrossTheWrap) {
  struct Case {
    uint32_t start;
    uint32_t now;
    uint32_t wait;
    bool elapsed;
  };
  const Case cases[] = {
      {0xFFFFFF00u, 0x00000064u, 300, true},   // 356 ms across the wrap
      {0xFFFFFF00u, 0x00000010u, 300, false},  // 272 ms across the wrap
      {0xFFFFFFFFu, 0x00000000u, 1, true},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 1, false},
      {1000u, 1500u, 500, true},
      {1000u, 1499u, 500, false},
  };
  for (const Case& c : cases) {
    const uint32_t start = c.start, now = c.now;  // the values TickMs() gave
    EXPECT_EQ(now - start >= c.wait, c.elapsed) << std::hex << c.start << " -> " << c.now;
  }
}

void OnSignal(int) {}

TEST(SleepMs, LastsItsTimeThroughSignals) {
  struct sigaction sa{}, old{};
  sa.sa_handler = OnSignal;  // no SA_RESTART: nanosleep returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(sleeper, SIGUSR1);
      plat::SleepMs(10);
    }
  });
  const uint32_t start = plat::TickMs();
  plat::SleepMs(150);
  const uint32_t slept = plat::TickMs() - start;
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, 150u);
}

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    plat::SetLocalClockForTest({});
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTimeTest, LocalAtFollowsTz) {
  struct Case {
    const char* tz;
    time_t when;
    int year, month, day, hour, minute, second, weekday;
    long gmtoff;
  };
  const Case cases[] = {
      {"UTC", 1767225600, 2026, 1, 1, 0, 0, 0, 4, 0},
      {"Europe/Berlin", 1766577600, 2025, 12, 24, 13, 0, 0, 3, 3600},       // winter: +0100
      {"Europe/Berlin", 1782907200, 2026, 7, 1, 14, 0, 0, 3, 7200},         // summer: +0200
      {"Europe/Berlin", 1767223800, 2026, 1, 1, 0, 30, 0, 4, 3600},         // 23:30 UTC is the next year
      {"Asia/Kolkata", 1767225600 + 59, 2026, 1, 1, 5, 30, 59, 4, 19800},  // +0530
      {"UTC", 0, 1970, 1, 1, 0, 0, 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.when));
    setenv("TZ", c.tz, 1);
    tzset();
    const plat::LocalTime t = plat::LocalAt(c.when);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
    EXPECT_EQ(t.weekday, c.weekday);
    EXPECT_EQ(t.gmtoff_sec, c.gmtoff);
    EXPECT_EQ(t.unix_time, c.when);
    EXPECT_EQ(t.ms, 0);
  }
}

TEST_F(LocalTimeTest, LocalNowIsTheRealClockUnlessReplaced) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // time() reads a coarse clock that may lag the precise one the gateway reads.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t before = ts.tv_sec;
  plat::LocalTime now = plat::LocalNow();
  clock_gettime(CLOCK_REALTIME, &ts);
  const time_t after = ts.tv_sec;
  EXPECT_GE(now.unix_time, before);
  EXPECT_LE(now.unix_time, after);
  EXPECT_EQ(now.gmtoff_sec, 19800);
  EXPECT_GE(now.ms, 0);
  EXPECT_LT(now.ms, 1000);
  const plat::LocalTime split = plat::LocalAt(now.unix_time);
  EXPECT_EQ(now.day, split.day);
  EXPECT_EQ(now.hour, split.hour);
  EXPECT_EQ(now.second, split.second);

  plat::LocalTime fixed;
  fixed.year = 2026;
  fixed.month = 3;
  fixed.day = 1;
  fixed.hour = 7;
  fixed.minute = 59;
  plat::SetLocalClockForTest([fixed] { return fixed; });
  now = plat::LocalNow();
  EXPECT_EQ(now.year, 2026);
  EXPECT_EQ(now.month, 3);
  EXPECT_EQ(now.hour, 7);
  EXPECT_EQ(now.minute, 59);

  plat::SetLocalClockForTest({});
  now = plat::LocalNow();
  EXPECT_GE(now.unix_time, after);
}

TEST(MonthAbbrev, EnglishAbbreviationsAndOutOfRange) {
  const char* const expected[] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                  "Aug", "Sep", "Oct", "Nov", "Dec", "???"};
  for (int month = 0; month <= 13; ++month) EXPECT_STREQ(plat::MonthAbbrev(month), expected[month]) << month;
  EXPECT_STREQ(plat::MonthAbbrev(-1), "???");
}

}  // namespace
