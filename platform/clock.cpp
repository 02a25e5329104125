// Monotonic tick, sleeps and local time.
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace plat {
namespace {

std::mutex clock_mutex;
std::function<LocalTime()> clock_override;
// Set while a test clock is in place, so that the common path takes no lock.
std::atomic<bool> clock_override_set{false};

LocalTime FromTm(const struct tm& tm, time_t when, int ms) {
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.weekday = tm.tm_wday;
  t.ms = ms;
  t.gmtoff_sec = tm.tm_gmtoff;
  t.unix_time = when;
  return t;
}

void EnsureTzset() {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

}  // namespace

uint32_t TickMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

LocalTime LocalNow() {
  if (clock_override_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clock_mutex);
    if (clock_override) return clock_override();
  }
  EnsureTzset();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Each thread keeps the broken-down time of the last second it asked for:
  // log lines come many to a second, and localtime_r takes the C library's
  // time-zone lock every time.
  thread_local time_t cached_second = -1;
  thread_local struct tm cached_tm {};
  if (ts.tv_sec != cached_second) {
    localtime_r(&ts.tv_sec, &cached_tm);
    cached_second = ts.tv_sec;
  }
  return FromTm(cached_tm, ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000L));
}

LocalTime LocalAt(time_t when) {
  EnsureTzset();
  struct tm tm;
  localtime_r(&when, &tm);
  return FromTm(tm, when, 0);
}

void SetLocalClockForTest(std::function<LocalTime()> fn) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  clock_override = std::move(fn);
  clock_override_set.store(static_cast<bool>(clock_override), std::memory_order_release);
}

const char* MonthAbbrev(int month) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return (month >= 1 && month <= 12) ? names[month - 1] : "???";
}

}  // namespace plat
