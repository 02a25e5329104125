// Client session table start and stop, and its two threads: the inactivity
// thread, which removes sessions that nobody holds and that are stale, idle
// for longer than SessionTimeout minutes or refused and idle for more than
// 5 seconds, and the session settings thread, which reads the cookie and
// allowed-address keys of TOLVA.INI and once a day purges the cookie files of
// subscribers not seen for DaysToKeepUnusedCookies days.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/files.h"

inline constexpr uint32_t kRejectedSessionIdleMs = 5000;

// Empties the session table and the allowed-address list, starts
// ThreadSessionLoadIniSettings and ThreadWSPInactivity, then waits 2,000 ms so
// that the session settings are read before the later start steps; 1.
int InitWSPSessions();

// Frees the allowed-address list (after every thread has ended). Sessions
// still in the table end with the process; 1.
int StopWSPSessions();

// Thread routines; each ends at once when StopFlag is already set.
void ThreadWSPInactivity();
void ThreadSessionLoadIniSettings();

// One pass of the inactivity thread over the 256 buckets: every removable
// session is unlinked (one per hold of its bucket lock), subtracted from the
// statistics and logged with "Removing connection ..." and a "DISCONNECT"
// access-log line (not a refused one), and freed outside the lock. clock
// gives the millisecond tick, read under each bucket lock. The 64-bit build
// passes over a bucket whose lock is busy. Returns the number removed.
uint32_t WSPInactivityPass(const std::function<uint32_t()>& clock);

// What the session settings thread keeps between passes.
struct SessionSettingsState {
  plat::FileStamp ini_stamp;   // TOLVA.INI as last read; none at first
  std::string allowed_text;    // AllowedIPAddress text of the last build
  int purge_day = 0;           // day of the month of the last purge; 0 = none yet
};

// One pass of the settings thread: reads the session keys when TOLVA.INI
// exists and changed, rebuilds the allowed-address list when its text changed
// (any case aside), and purges COOKIES on the first pass of each local day.
void SessionSettingsPass(SessionSettingsState& state);
