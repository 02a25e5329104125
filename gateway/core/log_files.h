// Internals shared by the log writers (not for other subsystems).
#pragma once
#include <cstddef>
#include <string>

// Appends one line to the log file fd (path names it) whole or not at all.
// The first failure is reported on standard error, once until a line of that
// file is written again; *failing remembers which (kept by the caller under
// the lock that serialises the file's writers). True when written.
bool AppendLogLine(int fd, const std::string& path, bool* failing, const std::string& line);

// True while today's access log is open.
bool AccessLogOpen();

void ResetDebugLogForTest();
void ResetDailyLogsForTest();
