// Header-enrichment callbacks (placeholder until they are built).
#include "gateway/identity/header_enrichment.h"

int HHECallback(const char*, const char*, const char*, const char*, const char*, const char*, const char*, char*) {
  return 0;
}

int RadiusGetCustomHHE(const char*, const char*, std::string& out) {
  out.clear();
  return 0;
}
