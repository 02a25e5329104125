// The report of an unhandled processor fault: six lines appended to EXCEPT.LOG
// in the program directory, then the process ends with exit code 65244 (status
// 220 on Linux). One report per process: a fault in a second thread ends the
// process at once. Runs in signal context: stack buffers only, no heap, and at
// most a 100 ms try on the log lock.
#pragma once
#include <cstddef>

inline constexpr int kExceptionExitCode = 65244;

// Installs WriteExceptionLog as the handler of unhandled faults (first step of
// the program entry); also fixes the report's path while it is safe to do so.
void InstallExceptionReport();

// The fault handler: writes the report and ends the process. Never returns.
[[noreturn]] void WriteExceptionLog(int signal_number);

// Today's date as "Mon d, yyyy" into out (size bytes); returns the length.
size_t FormatLongDate(char* out, size_t size);

// The local time as "hh:mm" into out (size bytes); returns the length.
size_t FormatShortTime(char* out, size_t size);
