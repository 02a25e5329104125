// Client session table start and stop. Called by the program entry's main
// thread only: InitWSPSessions before the RADIUS, WDP and proxy sides start,
// StopWSPSessions after the process-wide thread wait.
#include "gateway/identity/session_threads.h"

#include "gateway/identity/client_sessions.h"
#include "platform/clock.h"

namespace {
constexpr uint32_t kInitWaitMs = 2000;
}  // namespace

int InitWSPSessions() {
  WSPInitSessionTable();
  plat::SleepMs(kInitWaitMs);
  return 1;
}

int StopWSPSessions() {
  WSPFreeAllowedIPAddressTable();
  return 1;
}
