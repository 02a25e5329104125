// Client session table. Not built yet.
#include "gateway/identity/client_sessions.h"

void WSPMarkSessionsStale(uint32_t /*address*/, uint16_t /*port*/) {}
