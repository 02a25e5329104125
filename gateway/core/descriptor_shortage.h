// Running out of file descriptors. A socket or connection that cannot be
// made because the process (EMFILE) or the system (ENFILE) has no descriptor
// left is no fault of the peer: callers say so to their client and report it
// here, once per period, in the error log and on standard error. Any thread;
// the report takes its own lock, under which the console's and the logs'
// locks are taken. The start raises the process's descriptor limit first.
#pragma once
#include <cstdint>
#include <string>

// How often a continuing shortage is reported again.
inline constexpr uint32_t kDescriptorReportPeriodMs = 60000;

// True for the errno values that mean no descriptor is left.
bool IsDescriptorShortage(int error);

// "out of file descriptors (limit N)", N the process's descriptor limit.
std::string DescriptorShortageText();

// Reports the shortage: on standard error and in the error log, at most once
// per period. An error-log line that could not be written (its file needs a
// descriptor too) is written by a later call, or by DescriptorsAvailable.
void ReportDescriptorShortage();

// Called where a descriptor was just obtained: writes a report still owed
// to the error log. Costs one atomic load when none is owed.
void DescriptorsAvailable();

// Raises the soft descriptor limit (RLIMIT_NOFILE) to the hard one, as a
// proxy needs (a service manager's default soft limit of 1,024 would cap the
// proxy's connections at 768). Main thread, at the start, before any
// descriptor limit is read. Quiet; false when refused (the limit stays).
bool RaiseDescriptorLimit();
