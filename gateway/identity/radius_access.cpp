// Access-Request handling (placeholder until it is built: no answer).
#include "gateway/identity/radius_access.h"

void RadiusHandleAccessRequest(int, const sockaddr_in&, const uint8_t*, size_t) {}
