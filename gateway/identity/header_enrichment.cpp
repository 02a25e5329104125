// Header-enrichment callbacks (placeholder until they are built).
#include "gateway/identity/header_enrichment.h"

int HHECallback(const char*, const char*, const char*, const char*, const char*, const char*, const char*, char*) {
  return 0;
}

int RadiusGetCustomHHE(const char*, const char*, char* out) {
  if (out) out[0] = '\0';
  return 0;
}
