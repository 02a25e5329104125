// Internals shared by the log writers (not for other subsystems).
#pragma once
#include <cstddef>

// Writes the whole buffer (retrying short writes and EINTR); false on error.
bool WriteAll(int fd, const char* data, size_t size);

// True while today's access log is open.
bool AccessLogOpen();

void ResetDebugLogForTest();
void ResetDailyLogsForTest();
