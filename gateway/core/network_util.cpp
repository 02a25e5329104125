// Network helpers. Any thread; no locks.
#include "gateway/core/network_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int kMaxHostAddresses = 100;

bool SameAddress(const char* text, const sockaddr* sa) {
  if (!sa || sa->sa_family != AF_INET) return false;
  char dotted[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, dotted, sizeof dotted)) return false;
  return strcasecmp(text, dotted) == 0;
}

}  // namespace

int IsLocalAddress(const char* address) {
  if (!address || !*address) return 0;
  if (strcasecmp(address, "127.0.0.1") == 0) return 1;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
      int n = 0;
      bool found = false;
      for (addrinfo* ai = list; ai && n < kMaxHostAddresses && !found; ai = ai->ai_next, ++n)
        found = SameAddress(address, ai->ai_addr);
      freeaddrinfo(list);
      if (found) return 1;
    }
  }
  // The host name often resolves to a loopback alias only; the interfaces
  // tell which addresses really belong to this machine.
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  bool found = false;
  for (ifaddrs* i = ifs; i && !found; i = i->ifa_next) found = SameAddress(address, i->ifa_addr);
  freeifaddrs(ifs);
  return found ? 1 : 0;
}
