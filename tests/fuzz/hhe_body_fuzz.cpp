// Fuzz target for the bodies of the header-enrichment service and for the
// enrichment text the RADIUS log gives back at a reload: whatever comes in,
// what comes out is header lines that pass the enrichment rule, below the
// result limit, joined by CR LF.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/identity/header_enrichment.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every CR LF separated line of text passes the rule; no lone CR or LF.
void CheckLines(const std::string& text) {
  size_t start = 0;
  while (!text.empty()) {
    const size_t end = text.find("\r\n", start);
    const std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    Check(line.find_first_of("\r\n") == std::string_view::npos);
    Check(HHEHeaderLineAllowed(line) == 1);
    if (end == std::string::npos) break;
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string body = HHEParseBody(input);
  Check(body.size() < kHHEResultLimit);
  CheckLines(body);
  CheckLines(HHEFilterText(input));
  return 0;
}
