// The shortage report: one line on standard error and one in the error log
// per period, whichever thread meets the shortage first. report_lock guards
// the period; the console and log locks are taken under it.
#include "gateway/core/descriptor_shortage.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "platform/clock.h"

namespace {

std::mutex report_lock;
bool reported = false;       // a period has begun (under report_lock)
uint32_t period_start = 0;   // its tick (under report_lock)
std::atomic<bool> log_owed{false};  // the period's error-log line is still to be written

// Writes the owed error-log line; report_lock held.
void WriteOwedLine() {
  const std::string text = DescriptorShortageText();
  if (WriteErrorLog(nullptr, "", "ERROR", "socket", "", text.c_str())) log_owed.store(false);
}

}  // namespace

bool IsDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

std::string DescriptorShortageText() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::string n = limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur);
  return "out of file descriptors (limit " + n + ")";
}

void ReportDescriptorShortage() {
  std::lock_guard<std::mutex> guard(report_lock);
  const uint32_t now = plat::TickMs();
  if (!reported || now - period_start >= kDescriptorReportPeriodMs) {
    reported = true;
    period_start = now;
    ConsoleError("%s", DescriptorShortageText().c_str());
    log_owed.store(true);
  }
  if (log_owed.load()) WriteOwedLine();
}

bool RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void DescriptorsAvailable() {
  if (!log_owed.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(report_lock);
  if (log_owed.load()) WriteOwedLine();
}
