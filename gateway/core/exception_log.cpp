// Exception report. Runs on the faulting thread inside the signal handler.
#include "gateway/core/exception_log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "gateway/core/logs.h"
#include "gateway/core/thread_registry.h"
#include "gateway/core/version.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/program_dir.h"
#include "platform/signals.h"

namespace {

// Set by the first fault to enter WriteExceptionLog; a second faulting thread finds 1 here and
// ends the process without writing a report.
std::atomic<int> report_started{0};
// Filled once by InstallExceptionReport, so the handler only reads this static buffer and builds
// no string of its own.
char report_path[4096];

// A report that hangs (a lock held by the faulting code) still ends the process.
void OnWatchdog(int) { _exit(kExceptionExitCode); }

void WriteLine(int fd, const char* text) { plat::WriteAll(fd, text, strlen(text)); }

}  // namespace

size_t FormatLongDate(char* out, size_t size) {
  const plat::LocalTime t = plat::LocalNow();
  int n = snprintf(out, size, "%s %d, %d", plat::MonthAbbrev(t.month), t.day, t.year);
  // Returns 0 when snprintf fails; otherwise the length actually stored, which is at most size - 1
  // when the text was cut.
  return n < 0 ? 0 : strnlen(out, size);
}

size_t FormatShortTime(char* out, size_t size) {
  const plat::LocalTime t = plat::LocalNow();
  int n = snprintf(out, size, "%02d:%02d", t.hour, t.minute);
  return n < 0 ? 0 : strnlen(out, size);
}

void InstallExceptionReport() {
  snprintf(report_path, sizeof report_path, "%sEXCEPT.LOG", plat::ProgramDir().c_str());
  plat::InstallFaultHandler([](int sig) { WriteExceptionLog(sig); });
}

void WriteExceptionLog(int) {
  // exchange sets the flag and returns its old value in one atomic step, so exactly one thread
  // gets past this line.
  if (report_started.exchange(1) != 0) _exit(kExceptionExitCode);
  struct sigaction sa{};
  sa.sa_handler = OnWatchdog;
  sigemptyset(&sa.sa_mask);
  // A five-second alarm whose handler exits with the same code, so a write below that blocks
  // cannot keep the process alive.
  sigaction(SIGALRM, &sa, nullptr);
  alarm(5);

  WriteDebugLogAndCloseFromFault("Exception Error");

  int fd = open(report_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) {
    const uint32_t slot = ThreadStatusSlot();
    // Slot 0 means the thread has no status slot; the report then shows "Not available".
    const char* status = slot ? ThreadStatusText(slot) : nullptr;
    char line[512];
    snprintf(line, sizeof line, "Exception occurred in thread #%u\r\n", slot);
    WriteLine(fd, line);
    snprintf(line, sizeof line, "Version:  %s\r\n", VersionBanner);
    WriteLine(fd, line);
    snprintf(line, sizeof line, "Active Threads:  %u\r\n", ActiveThreadCount.load());
    WriteLine(fd, line);
    snprintf(line, sizeof line, "Thread Status:  %s\r\n", status ? status : "Not available");
    WriteLine(fd, line);
    char date[128], time_text[32];
    FormatLongDate(date, sizeof date);
    FormatShortTime(time_text, sizeof time_text);
    snprintf(line, sizeof line, "%s @ %s\r\n", date, time_text);
    WriteLine(fd, line);
    WriteLine(fd, "-------\r\n");
    close(fd);
  }
  // Reached whether or not EXCEPT.LOG could be opened, so the exit code is the same either way.
  _exit(kExceptionExitCode);
}
