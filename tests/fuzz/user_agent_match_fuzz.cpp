// Fuzz target for the User-Agent pattern matcher, which sees the User-Agent
// values of every proxy client and the operator's pattern files. The input is
// split at its first NUL into a pattern list and a value; the weight of the
// list must be 0 or the length of one of its patterns, and each pattern is
// matched on its own against the value. Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/proxy/user_agent_match.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view list = input.substr(0, split);
  const std::string value(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

  const size_t weight = UserAgentListWeight(list, value);
  bool seen = weight == 0;
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && static_cast<unsigned char>(list[pos]) < 32) ++pos;
    const size_t start = pos;
    while (pos < list.size() && static_cast<unsigned char>(list[pos]) >= 32) ++pos;
    if (pos == start) continue;
    const int match = WildcardMatch(list.substr(start, pos - start), value);
    if (match) Check(pos - start <= weight);
    if (match && pos - start == weight) seen = true;
  }
  Check(seen);
  Check(CheckUserAgentLists(list, list, value) == 1);  // equal weights admit
  return 0;
}
