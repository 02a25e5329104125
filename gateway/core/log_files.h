// Internals shared by the log writers (not for other subsystems).
#pragma once
#include <cstddef>

// True while today's access log is open.
bool AccessLogOpen();

void ResetDebugLogForTest();
void ResetDailyLogsForTest();
