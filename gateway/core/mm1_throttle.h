// MM1 submission throttle: MMS send requests posted by phones (over WSP or
// through the HTTP proxy) pass one at a time through the machine-wide lock
// "Vek--MM1CheckSubmit", and each process spaces its own submissions at least
// MM1SubmitInterval apart. Called by any worker or connection thread of any
// gateway process; the settings are replaced as a whole by the HTTP proxy's
// settings thread. Takes no lock of its own but the named lock (and StatsLock
// inside the statistics calls); when the named lock's file belongs to another
// account, an in-process lock takes its place (one line in the error log),
// so that account can neither hold every submission nor is it trusted.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct MM1Settings {
  uint32_t MM1SubmitInterval = 0;    // milliseconds between submissions; 0 = throttle off
  uint32_t MM1SubmitTimeout = 0;     // longest wait in milliseconds
  uint32_t MM1SendTimeoutReject = 1; // 1: a submission that waited too long is refused
};

// The settings in force (initially interval 0, time-out 0, reject on).
MM1Settings GetMM1Settings();
// Replaces the settings as a whole.
void SetMM1Settings(const MM1Settings& settings);

// The interval of an MM1SendReqLimit value "<requests>/<seconds>": requests
// are the leading digits (the value must begin with one, else 0), blanks after
// them are skipped, seconds are the digits right after a '/' (0 when absent,
// and 0 counts as 1); seconds x 1,000 / requests in whole milliseconds, 0 when
// requests is 0. Computed in 64 bits and saturated at 4,294,967,295.
uint32_t MM1IntervalFromLimit(std::string_view value);
// The wait limit of an MM1SendTimeout value: the number it begins with (120
// when that is 0 or absent) x 1,000 milliseconds, saturated.
uint32_t MM1TimeoutFromSetting(std::string_view value);

// 1 to let the submission go on, 0 to refuse it (the caller answers 504).
// Returns 1 at once while the interval is 0 or when the named lock cannot be
// opened; waits for the lock at most MM1SubmitTimeout and then spaces the
// submission from this process's last one (leaving that step at StopFlag).
// A named lock of another account is not used: the wait is then for this
// process's own lock, with the same limit and spacing.
int MM1CheckSubmit();

// Test seam: the name of the machine-wide lock ("Vek--MM1CheckSubmit"; empty
// restores it), so that unit tests running beside gateways or other test runs
// on one machine use a lock of their own.
void SetMM1LockNameForTest(const std::string& name);
