// Names of the header lines hidden in the debug log.
#include "gateway/core/secret_headers.h"

#include "platform/ascii_case.h"

namespace {
constexpr const char* kSecretHeaders[] = {"Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:"};
}  // namespace

const char* SecretHeaderName(std::string_view line) {
  for (const char* name : kSecretHeaders) {
    const std::string_view n(name);
    if (line.size() >= n.size() && plat::EqualsNoCase(line.substr(0, n.size()), n)) return name;
  }
  return nullptr;
}
