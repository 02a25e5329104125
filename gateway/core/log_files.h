// Internals shared by the log writers (not for other subsystems).
#pragma once
#include <cstddef>

void ResetDebugLogForTest();
void ResetDailyLogsForTest();
