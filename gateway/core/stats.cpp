// Shared statistics area, its counters and the statistics thread.
// OpenStatsArea and CloseStatsArea run on the main thread before any other
// thread starts and after every thread has ended; the counters on any thread
// under StatsLock (innermost); ThreadResetDailyStats on its own thread.
#include "gateway/core/stats.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/thread_registry.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/named_area.h"
#include "platform/owned_name.h"
#include "platform/program_dir.h"
#include "platform/spawn.h"

plat::CritSec StatsLock;

namespace {

plat::NamedArea stats_area;
alignas(4) uint32_t local_words[kStatsWordCount];  // before the area exists
std::atomic<uint32_t*> words{local_words};

uint32_t Get(StatsWordIndex i) { return StatsWord(i).load(std::memory_order_relaxed); }
void Set(StatsWordIndex i, uint32_t v) { StatsWord(i).store(v, std::memory_order_relaxed); }

uint32_t Add(StatsWordIndex i, uint32_t n) {
  uint32_t v = Get(i) + n;
  Set(i, v);
  return v;
}

uint32_t SubtractOne(StatsWordIndex i) {
  uint32_t v = Get(i);
  if (v > 0) Set(i, --v);
  return v;
}

void Raise(StatsWordIndex i, uint32_t v) {
  if (v > Get(i)) Set(i, v);
}

// Day peaks file: three little-endian words at offset 0. It is replaced
// whole at each change (a temporary file renamed over it), so that a full
// disk or a crash never leaves it empty or short for the indexer.
struct DayPeaksFile {
  bool is_open = false;
  std::string path;
  uint32_t found[3] = {0, 0, 0};  // in the file when it was opened
  bool failing = false;           // the last replacement failed

  void Close() {
    is_open = false;
    found[0] = found[1] = found[2] = 0;
  }

  bool Open(const plat::LocalTime& today) {
    char name[64];
    snprintf(name, sizeof name, "TOLVA-%04u%02u%02u.STATS.BIN", static_cast<unsigned>(today.year),
             static_cast<unsigned>(today.month), static_cast<unsigned>(today.day));
    path = plat::ProgramDir() + name;
    unsigned char buf[12] = {};
    ssize_t n = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      n = pread(fd, buf, sizeof buf, 0);
      close(fd);
    } else if (errno != ENOENT) {
      ConsoleLogUnwritable(path, errno);
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      found[i] = (n >= (i + 1) * 4) ? (buf[i * 4] | buf[i * 4 + 1] << 8 | buf[i * 4 + 2] << 16 |
                                       static_cast<uint32_t>(buf[i * 4 + 3]) << 24)
                                    : 0;
    }
    is_open = true;
    return true;
  }

  // True when the file now holds the peaks; a failure is reported once until
  // a replacement succeeds again.
  bool Write(const uint32_t memory[3]) {
    unsigned char buf[12];
    for (int i = 0; i < 3; ++i) {
      uint32_t v = found[i] > memory[i] ? found[i] : memory[i];
      for (int b = 0; b < 4; ++b) buf[i * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    const int error = plat::ReplaceFile(path, buf, sizeof buf, kLogFileMode);
    if (error != 0) {
      if (!failing) ConsoleLogUnwritable(path, error);
      failing = true;
      return false;
    }
    if (failing) ConsoleLogWritable(path);
    failing = false;
    return true;
  }
};

}  // namespace

int OpenStatsArea() {
  switch (stats_area.Create(Names().stats_area, kStatsAreaSize)) {
    case plat::NamedArea::kBusy:
      fputs("Process is already active on this workstation.\n", stdout);
      fflush(stdout);
      return 0;
    case plat::NamedArea::kForeign:
      fputs(plat::ForeignAreaMessage(Names().stats_area, stats_area.Owner()).c_str(), stdout);
      fflush(stdout);
      return 0;
    case plat::NamedArea::kError:
      printf("Error %lu creating shared memory area!\n", static_cast<unsigned long>(stats_area.LastError()));
      fflush(stdout);
      return 0;
    case plat::NamedArea::kCreated:
      break;
  }
  words.store(static_cast<uint32_t*>(stats_area.Data()));
  StatsWord(StartTime).store(static_cast<uint32_t>(time(nullptr)));
  return 1;
}

void CloseStatsArea() {
  words.store(local_words);
  stats_area.Close();
}

std::atomic_ref<uint32_t> StatsWord(StatsWordIndex index) { return std::atomic_ref<uint32_t>(words.load()[index]); }

uint32_t StatsAddSession() {
  plat::CritSecLock lock(StatsLock);
  uint32_t v = Add(ActiveUsers, 1);
  Raise(MaxActiveUsers, v);
  Raise(MaxActiveUsersToday, v);
  Add(SessionsTotal, 1);
  Add(SessionsToday, 1);
  return v;
}

uint32_t StatsRemoveSession() {
  plat::CritSecLock lock(StatsLock);
  return SubtractOne(ActiveUsers);
}

void StatsAddRequest() {
  plat::CritSecLock lock(StatsLock);
  Add(RequestsTotal, 1);
  Add(RequestsToday, 1);
}

void StatsBytesIn(uint32_t bytes) {
  plat::CritSecLock lock(StatsLock);
  Add(BytesInTotal, bytes);
  Add(BytesInToday, bytes);
}

void StatsBytesOut(uint32_t bytes) {
  plat::CritSecLock lock(StatsLock);
  Add(BytesOutTotal, bytes);
  Add(BytesOutToday, bytes);
}

uint32_t StatsRequestStart() {
  plat::CritSecLock lock(StatsLock);
  uint32_t v = Add(ActiveRequests, 1);
  Raise(MaxActiveRequests, v);
  Raise(MaxActiveRequestsToday, v);
  return v;
}

uint32_t StatsRequestEnd() {
  plat::CritSecLock lock(StatsLock);
  return SubtractOne(ActiveRequests);
}

// The RADIUS user count and its peaks change with nearly every accounting
// request: they are changed with atomic steps instead of under StatsLock
// (nothing else writes the count; the daily reset only reads it).
uint32_t StatsAddRadiusUser() {
  const uint32_t v = StatsWord(RadiusActiveUsers).fetch_add(1, std::memory_order_relaxed) + 1;
  for (StatsWordIndex peak : {RadiusMaxActiveUsers, RadiusMaxActiveUsersToday}) {
    std::atomic_ref<uint32_t> w = StatsWord(peak);
    uint32_t seen = w.load(std::memory_order_relaxed);
    while (v > seen && !w.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
  }
  return v;
}

uint32_t StatsRemoveRadiusUser() {
  std::atomic_ref<uint32_t> w = StatsWord(RadiusActiveUsers);
  uint32_t seen = w.load(std::memory_order_relaxed);
  while (seen > 0 && !w.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
  return seen > 0 ? seen - 1 : 0;
}

namespace {

// The authentication port's words: open flag, error flag, and the request
// count of the new state.
void SetAuthPortState(uint32_t active, uint32_t error) {
  plat::CritSecLock lock(StatsLock);
  Set(RadiusAuthActive, active);
  Set(RadiusAuthError, error);
  Set(RadiusAuthRequests, 0);
}

// The accounting port's words: open flag, error flag, and both request counts
// of the new state.
void SetAcctPortState(uint32_t active, uint32_t error) {
  plat::CritSecLock lock(StatsLock);
  Set(RadiusAcctActive, active);
  Set(RadiusAcctError, error);
  Set(RadiusAcctRequests, 0);
  Set(RadiusAcctBadSecret, 0);
}

}  // namespace

void StatsRadiusAuthUp() { SetAuthPortState(1, 0); }
void StatsRadiusAuthDown() { SetAuthPortState(0, 0); }
void StatsRadiusAuthError() { SetAuthPortState(0, 1); }
void StatsRadiusAcctUp() { SetAcctPortState(1, 0); }
void StatsRadiusAcctDown() { SetAcctPortState(0, 0); }
void StatsRadiusAcctError() { SetAcctPortState(0, 1); }

uint32_t StatsRadiusAuthRequest() {
  plat::CritSecLock lock(StatsLock);
  return Add(RadiusAuthRequests, 1);
}

// Counted once per accounting request, with an atomic step (its reset is
// a plain store).
uint32_t StatsRadiusAcctRequest() {
  return StatsWord(RadiusAcctRequests).fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t StatsRadiusBadSecret() {
  plat::CritSecLock lock(StatsLock);
  return Add(RadiusAcctBadSecret, 1);
}

uint32_t StatsMM1Queued() {
  plat::CritSecLock lock(StatsLock);
  uint32_t v = Add(MM1QueueDepth, 1);
  Raise(MM1QueueMax, v);
  Raise(MM1QueueMaxToday, v);
  return v;
}

uint32_t StatsMM1Dequeued() {
  plat::CritSecLock lock(StatsLock);
  return SubtractOne(MM1QueueDepth);
}

void StatsMM1Delay(uint32_t ms) {
  plat::CritSecLock lock(StatsLock);
  Raise(MM1MaxDelayToday, ms);
  Raise(MM1MaxDelay, ms);
}

void StatsMM1Timeout() {
  plat::CritSecLock lock(StatsLock);
  Add(MM1WaitExceeded, 1);
  Add(MM1WaitExceededToday, 1);
}

void StatsResetDaily() {
  plat::CritSecLock lock(StatsLock);
  Set(MaxActiveUsersToday, Get(ActiveUsers));
  Set(MaxActiveRequestsToday, Get(ActiveRequests));
  Set(RadiusMaxActiveUsersToday, Get(RadiusActiveUsers));
  Set(MM1QueueMaxToday, Get(MM1QueueDepth));
  for (StatsWordIndex i : {RequestsToday, BytesInToday, BytesOutToday, SessionsToday, MM1MaxDelayToday,
                           MM1WaitExceededToday})
    Set(i, 0);
}

int StartLogIndexer() {
  const std::string path = plat::ProgramDir() + "tolvalog";
  if (plat::SpawnDetached(path)) return 1;
  // Said once a run: without the indexer no usage report is made, and
  // nothing else would tell the operator why.
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    if (access(path.c_str(), F_OK) != 0) {
      ConsoleError("EnableReports=Yes, but there is no tolvalog in %s: no usage reports are made",
                   plat::ProgramDir().c_str());
    } else {
      ConsoleError("EnableReports=Yes, but %s cannot be started: no usage reports are made", path.c_str());
    }
  }
  return 0;
}

void ThreadResetDailyStats() {
  int remembered_day = plat::LocalNow().day;
  bool indexer_started = false;
  DayPeaksFile day_file;
  uint32_t written_peaks[3] = {0, 0, 0};
  const bool writes_day_file = !ProcessMode().WDPOnly && !ProcessMode().RadiusOnly;

  while (StopFlag.load() == 0) {
    plat::ReapChildren();
    if (Get(StopRequest) != 0) {
      WriteDebugLog("Processing Shutdown Request\r\n");
      StopFlag.store(1);
    }
    const plat::LocalTime today = plat::LocalNow();
    if (today.day != remembered_day) {
      remembered_day = today.day;
      StatsResetDaily();
      written_peaks[0] = written_peaks[1] = written_peaks[2] = 0;
      day_file.Close();
      indexer_started = Settings()->EnableReports != 0;
      if (indexer_started) StartLogIndexer();
    }
    if (Settings()->EnableReports && !indexer_started) {
      indexer_started = true;
      StartLogIndexer();
    }
    if (writes_day_file) {
      const uint32_t peaks[3] = {Get(MaxActiveUsersToday), Get(MaxActiveRequestsToday),
                                 Get(RadiusMaxActiveUsersToday)};
      if (peaks[0] != written_peaks[0] || peaks[1] != written_peaks[1] || peaks[2] != written_peaks[2]) {
        // A change that could not be written is tried again next time.
        if ((day_file.is_open || day_file.Open(today)) && day_file.Write(peaks))
          for (int i = 0; i < 3; ++i) written_peaks[i] = peaks[i];
      }
    }
    plat::SleepMs(1000);
  }
  day_file.Close();
}

int StartStatsThread() {
  StartRegisteredThread("ThreadResetDailyStats", ThreadResetDailyStats);
  return 1;
}
