// RADIUS address pools (placeholder until they are built: no pools).
#include "gateway/identity/radius_pools.h"

uint32_t RadiusBuildAddressPools() { return 0; }

int RadiusAllocPoolAddress(const char*, uint32_t, const char*, char* out, size_t out_size) {
  if (out != nullptr && out_size > 0) out[0] = '\0';
  return 0;
}

int RadiusReleasePoolAddress(const char*, uint32_t, const char*) { return 0; }
