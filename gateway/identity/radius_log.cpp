// RADIUS log and directory reload (placeholder until they are built).
#include "gateway/identity/radius_log.h"

void WriteRadiusLog(const char*, const char*, uint32_t, const char*, const char*, const char*, const char*,
                    const char*, const char*, const char*, const char*, const char*) {}

void RadiusReloadSessions() {}
