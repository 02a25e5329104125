// tolvalog: loads each finished day's access log into the day's SQLite
// database, then writes the day's usage reports. Takes no arguments and always
// ends with status 0. One instance per machine (an flock on
// /dev/shm/TOLVALOG_SCAN, held until the end); runs at below-normal priority
// in a single thread.
#include <sqlite3.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "logindexer/console.h"
#include "logindexer/directories.h"
#include "logindexer/log_index.h"
#include "logindexer/report_database.h"
#include "logindexer/usage_report.h"
#include "platform/clock.h"
#include "platform/named_lock.h"
#include "platform/program_dir.h"

int main() {
  setpriority(PRIO_PROCESS, 0, 10);
  sqlite3_soft_heap_limit64(logidx::kSoftHeapLimit);

  plat::NamedLock scan;
  char message[96];
  if (!scan.Open("TOLVALOG_SCAN")) {
    std::snprintf(message, sizeof message, "Error %lu creating shared memory area!\n", static_cast<unsigned long>(errno));
    logidx::Say(message);
    return 0;
  }
  if (!scan.TryLock()) {
    if (errno == EWOULDBLOCK) {
      logidx::Say("Process is already active on this workstation.\n");
    } else {
      std::snprintf(message, sizeof message, "Error %lu opening shared memory area!\n", static_cast<unsigned long>(errno));
      logidx::Say(message);
    }
    return 0;
  }

  const logidx::Directories dirs = logidx::ReadDirectories(plat::ProgramDir());
  logidx::CreateReportDirectories(dirs);
  std::set<std::string> unfinished;
  logidx::ScanLogsIndex(dirs, plat::LocalNow(), &unfinished);
  logidx::ScanLogsReport(dirs, unfinished);
  logidx::FlushOutput();
  return 0;
}
