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
#include "platform/owned_name.h"
#include "platform/program_dir.h"

namespace {

void PrintHelp() {
  std::fputs(
      "Usage: tolvalog\n"
      "tolvalog: the log indexer of the gateway. It loads each finished day's\n"
      "access log (TOLVA-YYYYMMDD.LOG, in LogDirectory of TOLVA.INI, default the\n"
      "program directory; today's log is left alone) into the SQLite database\n"
      "LOGDB/YYYYMMDD.DB, then writes the day's usage reports XML/YYYYMMDD.XML and\n"
      "TEXT/YYYYMMDD.TXT, under ReportDirectory (default REPORTS/ of the program\n"
      "directory). A day whose XML report exists is finished and not read again.\n"
      "The gateway starts it once a day while EnableReports=Yes; it can be run by\n"
      "hand, takes no arguments, runs one at a time on a machine and always exits\n"
      "with status 0.\n"
      "  --help, -h, /?  this text\n",
      stdout);
}

// --help, -h or /? prints the help and ends the run (true). The indexer takes
// no arguments: any other is named on standard error and ignored.
bool HandleArguments(int argc, char** argv) {
  std::string ignored;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      PrintHelp();
      return true;
    }
    ignored += (ignored.empty() ? "" : " ") + arg;
  }
  if (!ignored.empty())
    std::fprintf(stderr, "tolvalog: %s not recognised and ignored (tolvalog takes no arguments; --help says what it does)\n",
                 ignored.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (HandleArguments(argc, argv)) return 0;
  setpriority(PRIO_PROCESS, 0, 10);
  sqlite3_soft_heap_limit64(logidx::kSoftHeapLimit);

  plat::NamedLock scan;
  char message[96];
  if (!scan.Open("TOLVALOG_SCAN")) {
    if (scan.Foreign()) {
      logidx::Say(plat::ForeignAreaMessage("TOLVALOG_SCAN", scan.Owner()).c_str());
      return 0;
    }
    std::snprintf(message, sizeof message, "Error %lu creating shared memory area!\n", static_cast<unsigned long>(scan.LastError()));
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
