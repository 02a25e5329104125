// Client session table threads and settings (start and stop calls; nothing to start yet).
#include "gateway/identity/session_threads.h"

int InitWSPSessions() { return 1; }

int StopWSPSessions() { return 1; }

