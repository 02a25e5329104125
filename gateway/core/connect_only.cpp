// The connect-only rule.
#include "gateway/core/connect_only.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "gateway/core/address_patterns.h"
#include "gateway/core/network_util.h"
#include "gateway/core/settings.h"

namespace {

constexpr size_t kAddressText = 32;

// A list counts as set only when it has text; an empty string or one starting with NUL tests
// nothing.
bool ListSet(const std::string& list) { return !list.empty() && list[0] != '\0'; }

}  // namespace

int CheckMsisdnConnectOnly(int sock, const sockaddr_in* client) {
  // One settings snapshot serves all three tests, so a reload during the call cannot mix old and
  // new values.
  const std::shared_ptr<const GatewaySettings> s = Settings();
  if (s->IncludeMsisdnConnectOnly) return 1;
  if (ListSet(s->IncludeMsisdnConnectOnlyGWIP)) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // When getsockname fails or the local address is not IPv4, the gateway test is skipped and the
    // source test still runs.
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
      char text[kAddressText];
      FormatIPAddress(&local, text, sizeof text);
      if (MatchAddressPatternList(s->IncludeMsisdnConnectOnlyGWIP.c_str(), text)) return 1;
    }
  }
  if (ListSet(s->IncludeMsisdnConnectOnlySourceIP)) {
    char text[kAddressText];
    FormatIPAddress(client, text, sizeof text);
    if (MatchAddressPatternList(s->IncludeMsisdnConnectOnlySourceIP.c_str(), text)) return 1;
  }
  return 0;
}
