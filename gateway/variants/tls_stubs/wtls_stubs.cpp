// WTLS entry points of the builds without WTLS: ports 9202 and 9203 are never
// bound, no clean-up thread runs and no packet can carry the WTLS flag, so
// nothing is ever sent. Any thread; no state.
#include "gateway/core/tls.h"

int InitWTLS() { return 1; }

void StopWTLS() {}

int WTLSSendData(WDPPacket*, const void*, uint32_t) { return 0; }
