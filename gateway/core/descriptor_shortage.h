// Running out of file descriptors. A socket or connection that cannot be
// made because the process (EMFILE) or the system (ENFILE) has no descriptor
// left is no fault of the peer: callers say so to their client and report it
// here, once per period, in the error log and on standard error. Any thread;
// the report takes its own lock, under which the console's and the logs'
// locks are taken.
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
