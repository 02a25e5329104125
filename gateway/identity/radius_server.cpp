// RADIUS server (start and stop calls; nothing to start yet).
#include "gateway/identity/radius_server.h"

int InitRadius() { return 1; }

int StopRadius() { return 1; }

int RadiusDeleteLocks() { return 1; }

