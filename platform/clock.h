// Time: the millisecond tick (monotonic, wraps after 49.7 days, so compare only
// by unsigned difference), sleeping, and local time with the zone offset.
// LocalNow() has a test seam so day changes can be tested without a real clock.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>

namespace plat {

// Milliseconds since boot as 32 bits; compare as (TickMs() - start >= n).
uint32_t TickMs();

void SleepMs(uint32_t ms);

struct LocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int ms = 0;
  int weekday = 0;        // 0 = Sunday
  long gmtoff_sec = 0;    // local time minus UTC, seconds
  time_t unix_time = 0;   // seconds since 1970-01-01 UTC
};

// Current local time (after tzset at the first call).
LocalTime LocalNow();

// Local time of a given moment.
LocalTime LocalAt(time_t when);

// Test seam: a function that replaces LocalNow() (empty restores the clock).
void SetLocalClockForTest(std::function<LocalTime()> fn);

// English month abbreviation "Jan".."Dec" for month 1..12 ("???" otherwise).
const char* MonthAbbrev(int month);

}  // namespace plat
