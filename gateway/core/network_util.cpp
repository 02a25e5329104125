// IPv4 socket helpers: ConnectToServer, WaitReadable, FormatIPAddress and
// IsLocalAddress. Any thread; IsLocalAddress keeps this machine's addresses
// under a lock of its own, held only to look at or replace that list.
// ConnectToServer reads one settings snapshot (IPAddress) and writes its
// failures to the debug log, which takes LogLock; it never blocks in connect() itself, but waits in
// slices that look at StopFlag, up to its time limit. Waits use poll and
// retry after signals (EINTR); connections are IPv4 only, and an address is
// dotted decimal or nothing. Names resolve to IPv4 addresses, and for the
// this-host checks to IPv6 ones as well, which are only looked at.
#include "gateway/core/network_util.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "platform/clock.h"
#include "platform/ipv4.h"

namespace {

constexpr int kMaxHostAddresses = 100;

// Connects sock to address without blocking in connect(): the connection
// is waited for in slices of kConnectStopCheckMs, so that StopFlag ends the
// wait, until deadline (TickMs). 0 when connected, else the error number
// (ETIMEDOUT when the time ran out, ECANCELED at a stop). The socket is
// blocking again afterwards.
int ConnectOnce(int sock, const sockaddr_in& address, uint32_t start, uint32_t limit_ms) {
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0) return errno;
  if (!(flags & O_NONBLOCK) && fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int failure = 0;
  if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) failure = errno;
  if (failure == EINPROGRESS || failure == EINTR) {
    failure = ETIMEDOUT;
    pollfd p{sock, POLLOUT, 0};
    for (;;) {
      if (StopFlag.load() != 0) {
        failure = ECANCELED;
        break;
      }
      const uint32_t spent = plat::TickMs() - start;
      if (spent >= limit_ms) break;
      const uint32_t wait = std::min(limit_ms - spent, kConnectStopCheckMs);
      const int r = poll(&p, 1, static_cast<int>(wait));
      if (r < 0 && errno != EINTR) {
        failure = errno;
        break;
      }
      if (r > 0) {
        // Writable without an error or hang-up mark: connected (the common
        // case, told without asking the socket for its error).
        if ((p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
          failure = 0;
          break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        failure = getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ? errno : error;
        break;
      }
    }
  }
  if (!(flags & O_NONBLOCK)) fcntl(sock, F_SETFL, flags);
  return failure;
}

// The time a connect may take: limit_ms, or the socket's send time-out when
// that is set and shorter (a caller's own bound on blocking calls).
uint32_t ConnectLimit(int sock, uint32_t limit_ms) {
  timeval limit{};
  socklen_t limit_size = sizeof limit;
  if (getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, &limit_size) != 0 || (limit.tv_sec <= 0 && limit.tv_usec <= 0))
    return limit_ms;
  const uint64_t ms = static_cast<uint64_t>(limit.tv_sec) * 1000 + static_cast<uint64_t>(limit.tv_usec) / 1000;
  return ms < limit_ms ? static_cast<uint32_t>(ms) : limit_ms;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, copy);
  va_end(copy);
  return text;
}

// What looks up the names to connect to (a test may put its own in).
using Resolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
std::atomic<Resolver> resolver{getaddrinfo};

// Writes a failure to the debug log and into the caller's error text.
void Report(const std::string& text, char* error, size_t error_size) {
  WriteDebugLog(text.c_str());
  if (error && error_size > 0) snprintf(error, error_size, "%s", text.c_str());
}

// Tries one address within the call's time; on failure reports it in the
// connect failure words.
bool TryAddress(int sock, const char* host, in_addr address, uint16_t port, uint32_t start, uint32_t limit_ms,
                char* error, size_t error_size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = address;
  const int failure = ConnectOnce(sock, to, start, limit_ms);
  if (failure == 0) return true;
  Report(Format("Error:  Unable to connect to server %s (Winsock Error %u -- %s:%u)", EscapeControlBytes(host).c_str(),
                static_cast<unsigned>(failure), plat::IPv4Text(address).c_str(), static_cast<unsigned>(port)),
         error, error_size);
  return false;
}

// Binds sock to the IPAddress setting when it holds a dotted address.
void BindToSetting(int sock) {
  const auto settings = Settings();
  in_addr local{};
  if (settings->IPAddress.empty() || !plat::ParseIPv4(settings->IPAddress, &local)) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = local;
  (void)bind(sock, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

// 1 when a resolved address (IPv4 or IPv6) is this host; 0 for any other.
int ResolvedIsThisHost(const addrinfo& ai) {
  if (!ai.ai_addr) return 0;
  if (ai.ai_family == AF_INET) return IsThisHostAddress(reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr);
  if (ai.ai_family == AF_INET6) return IsThisHostAddress(reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr);
  return 0;
}

// One reading of a numeric host text names this host.
bool NamesThisHost(in_addr address) { return IsThisHostAddress(address) != 0; }

// The text of a name that cannot be resolved; failure is the resolver's
// code (negative) or an errno made negative.
void ReportUnresolved(const char* host, int failure, char* error, size_t error_size) {
  Report(Format("Error:  Unable to connect to server %s (Winsock Error %u -- cannot resolve host name)",
                EscapeControlBytes(host).c_str(), static_cast<unsigned>(failure < 0 ? -failure : failure)),
         error, error_size);
}

// The text of a destination refused as this host.
void ReportThisHost(const char* host, char* error, size_t error_size) {
  Report(Format("Error:  Connection not allowed to server %s -- Destination on this host", EscapeControlBytes(host).c_str()),
         error, error_size);
}

// ConnectToServer; with exclude_this_host, addresses of this host are passed
// over (*refused set when one was).
// veto, when given, sees every IPv4 address of the host before any is
// dialled; one it refuses ends the call with *vetoed set.
int Connect(int sock, const char* host, uint16_t port, char* error, size_t errorSize, uint32_t limitMs,
            bool exclude_this_host, int* refused, const AddressVeto* veto = nullptr, int* vetoed = nullptr) {
  if (refused) *refused = 0;
  if (vetoed) *vetoed = 0;
  if (!host || !*host) return 0;
  const uint32_t start = plat::TickMs();
  const uint32_t limit = ConnectLimit(sock, limitMs);
  BindToSetting(sock);

  in_addr literal{};
  if (plat::ParseIPv4(host, &literal)) {
    if (exclude_this_host && IsThisHostAddress(literal)) {
      if (refused) *refused = 1;
      ReportThisHost(host, error, errorSize);
      return 0;
    }
    if (veto && (*veto)(literal)) {
      if (vetoed) *vetoed = 1;
      return 0;
    }
    return TryAddress(sock, host, literal, port, start, limit, error, errorSize) ? 1 : 0;
  }

  // A number in one of the resolver's or a URL reader's loose forms
  // ("127.1", "0x7f.0.0.1", "2130706433", octal parts, "0x7f.0x.0x.1") is
  // not turned into an address the text does not show: it is refused, and
  // reported as this host when a reading names it.
  const std::vector<in_addr> readings = NumericHostReadings(host);
  const bool loose_numeric = !readings.empty();
  if (exclude_this_host && std::any_of(readings.begin(), readings.end(), NamesThisHost)) {
    if (refused) *refused = 1;
    ReportThisHost(host, error, errorSize);
    return 0;
  }

  // The error number of a failed resolution: errno for a system error,
  // otherwise the resolver's code made positive. A client that must not
  // reach this host has the name's IPv6 addresses looked at too: one of
  // this host refuses the name when it has no IPv4 address elsewhere to
  // try, since an upstream proxy or another resolver may well take that
  // address. A name that has one is answered as any other: connected, or
  // the connect failure.
  addrinfo* list = nullptr;
  int failure = EAI_NONAME;
  if (!loose_numeric) {
    addrinfo hints{};
    hints.ai_family = exclude_this_host ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    failure = resolver.load()(host, nullptr, &hints, &list);
    if (failure == EAI_SYSTEM) failure = -errno;
  }
  if (failure == 0 && !list) failure = EAI_NONAME;
  if (failure != 0) {
    ReportUnresolved(host, failure, error, errorSize);
    return 0;
  }
  if (veto) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      // Addresses passed over as this host are not dialled.
      if (ai->ai_family != AF_INET || !ai->ai_addr || (exclude_this_host && ResolvedIsThisHost(*ai))) continue;
      if ((*veto)(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)) {
        freeaddrinfo(list);
        if (vetoed) *vetoed = 1;
        return 0;
      }
    }
  }
  bool connected = false;
  bool passed_over = false;  // an address of this host
  bool ipv4 = false;
  for (const addrinfo* ai = list; ai && !connected; ai = ai->ai_next) {
    if (exclude_this_host && ResolvedIsThisHost(*ai)) {
      passed_over = true;
      continue;
    }
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;  // IPv6 addresses are never connected to
    ipv4 = true;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    connected = TryAddress(sock, host, address, port, start, limit, error, errorSize);
    // The time is the call's: once it has run out (or at a stop) no further
    // address is tried.
    if (!connected && (plat::TickMs() - start >= limit || StopFlag.load() != 0)) break;
  }
  freeaddrinfo(list);
  if (!ipv4 && passed_over) {
    if (refused) *refused = 1;
    ReportThisHost(host, error, errorSize);
  } else if (!ipv4) {
    // IPv6 addresses only, none of this host: unresolved, as an IPv4
    // lookup finds such a name.
    ReportUnresolved(host, EAI_NODATA, error, errorSize);
  }
  if (connected && error && errorSize > 0) error[0] = '\0';
  return connected ? 1 : 0;
}

}  // namespace

int ConnectToServer(int sock, const char* host, uint16_t port, char* error, size_t errorSize, uint32_t limitMs) {
  return Connect(sock, host, port, error, errorSize, limitMs, false, nullptr);
}

int ConnectToServerElsewhere(int sock, const char* host, uint16_t port, int* refused, char* error, size_t errorSize) {
  return Connect(sock, host, port, error, errorSize, kConnectTimeLimitMs, true, refused);
}

void SetConnectResolverForTest(int (*resolve)(const char*, const char*, const addrinfo*, addrinfo**)) {
  resolver.store(resolve ? resolve : getaddrinfo);
}

int ConnectToServerVetoed(int sock, const char* host, uint16_t port, bool elsewhere, const AddressVeto& veto,
                          int* vetoed, int* refused, char* error, size_t errorSize) {
  return Connect(sock, host, port, error, errorSize, kConnectTimeLimitMs, elsewhere, refused, &veto, vetoed);
}

std::vector<in_addr> NumericHostReadings(std::string_view host) {
  std::vector<in_addr> out;
  const auto add = [&out](in_addr a) {
    if (std::none_of(out.begin(), out.end(), [a](in_addr b) { return a.s_addr == b.s_addr; })) out.push_back(a);
  };
  in_addr a{};
  if (plat::ParseIPv4(host, &a)) add(a);
  if (plat::ParseNumericIPv4(host, &a)) add(a);
  if (plat::ParseUrlIPv4(host, &a)) add(a);
  return out;
}

std::vector<in_addr> HostIPv4Addresses(const char* host) {
  if (!host || !*host) return {};
  std::vector<in_addr> out = NumericHostReadings(host);
  if (!out.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET && ai->ai_addr) out.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
  freeaddrinfo(list);
  return out;
}

int IsThisHostAddress(in_addr address) {
  const uint32_t a = ntohl(address.s_addr);
  if ((a >> 24) == 127 || (a >> 24) == 0) return 1;  // loopback, and "this network" (0.0.0.0 reaches this host)
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  bool found = false;
  for (ifaddrs* i = ifs; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address.s_addr;
  }
  freeifaddrs(ifs);
  return found ? 1 : 0;
}

int IsThisHostAddress(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_LINKLOCAL(&address)) return 1;
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr ipv4{};
    std::memcpy(&ipv4.s_addr, address.s6_addr + 12, sizeof ipv4.s_addr);
    return IsThisHostAddress(ipv4);
  }
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  bool found = false;
  for (ifaddrs* i = ifs; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
    found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &address, sizeof address) == 0;
  }
  freeifaddrs(ifs);
  return found ? 1 : 0;
}

int HostIsThisHost(const char* host) {
  if (!host || !*host) return 0;
  // A numeric host is this host when any reading names it: the strict one
  // (leading zeros ignored) that ConnectToServer uses, or the resolver's or
  // a URL reader's (octal, hexadecimal, fewer parts, empty hexadecimal
  // parts) that an upstream proxy may use.
  const std::vector<in_addr> readings = NumericHostReadings(host);
  if (!readings.empty()) return std::any_of(readings.begin(), readings.end(), NamesThisHost) ? 1 : 0;
  // A name is looked up for both families: an upstream proxy may connect to
  // either, and a name with only an IPv6 address of this host must not pass.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return 0;
  bool found = false;
  for (const addrinfo* ai = list; ai && !found; ai = ai->ai_next) found = ResolvedIsThisHost(*ai) != 0;
  freeaddrinfo(list);
  return found ? 1 : 0;
}

int PeerIsThisHost(int sock) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) return 0;
  return IsThisHostAddress(peer.sin_addr);
}

int IsLoopbackClient(const sockaddr_in& client) { return (ntohl(client.sin_addr.s_addr) >> 24) == 127 ? 1 : 0; }

int WaitReadable(int sock, int seconds) {
  if (sock < 0) return -1;
  const int64_t total_ms = seconds > 0 ? static_cast<int64_t>(seconds) * 1000 : 0;
  const uint32_t start = plat::TickMs();
  pollfd p{sock, POLLIN, 0};
  for (;;) {
    const int64_t spent = plat::TickMs() - start;
    const int64_t left = spent >= total_ms ? 0 : total_ms - spent;
    const int r = poll(&p, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
    if (r > 0) return (p.revents & POLLNVAL) ? -1 : 1;
    if (r == 0 && left <= INT_MAX) return 0;
    if (r < 0 && errno != EINTR) return -1;
  }
}

void FormatIPAddress(const sockaddr_in* address, char* output, size_t size) {
  if (!output || size == 0) return;
  if (!address) {
    snprintf(output, size, "127.0.0.1");
    return;
  }
  snprintf(output, size, "%s", plat::IPv4Text(address->sin_addr).c_str());
}

namespace {

// This machine's addresses as dotted texts: the first kMaxHostAddresses that
// its host name resolves to, then those of its interfaces. Looking them up
// costs a resolver call and an interface walk (some 20 us, and a name server
// query where the host name is not in the hosts file), and the proxy asks for
// every request of a client outside 127.0.0.1, so one list is kept and taken
// anew once it is older than kLocalAddressesMaxAgeMs: an address added to or
// removed from the machine counts from then on.
constexpr uint32_t kLocalAddressesMaxAgeMs = 1000;

struct LocalAddresses {
  uint32_t taken_ms = 0;
  std::vector<std::string> dotted;
};

std::shared_ptr<const LocalAddresses> ReadLocalAddresses() {
  auto list = std::make_shared<LocalAddresses>();
  list->taken_ms = plat::TickMs();
  auto add = [&](const sockaddr* sa) {
    if (sa && sa->sa_family == AF_INET)
      list->dotted.push_back(plat::IPv4Text(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  };
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      int n = 0;
      for (addrinfo* ai = found; ai && n < kMaxHostAddresses; ai = ai->ai_next, ++n) add(ai->ai_addr);
      freeaddrinfo(found);
    }
  }
  // The host name often resolves to a loopback alias only; the interfaces
  // tell which addresses really belong to this machine.
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) add(i->ifa_addr);
    freeifaddrs(ifs);
  }
  return list;
}

std::mutex local_addresses_lock;
std::shared_ptr<const LocalAddresses> local_addresses;  // under local_addresses_lock

std::shared_ptr<const LocalAddresses> CurrentLocalAddresses() {
  {
    std::lock_guard<std::mutex> guard(local_addresses_lock);
    if (local_addresses && plat::TickMs() - local_addresses->taken_ms < kLocalAddressesMaxAgeMs)
      return local_addresses;
  }
  // Read outside the lock (the resolver may take long); two threads that
  // both found the list old both read, and the later one's list stays.
  auto fresh = ReadLocalAddresses();
  std::lock_guard<std::mutex> guard(local_addresses_lock);
  local_addresses = fresh;
  return fresh;
}

}  // namespace

int IsLocalAddress(const char* address) {
  if (!address || !*address) return 0;
  if (strcasecmp(address, "127.0.0.1") == 0) return 1;
  const auto list = CurrentLocalAddresses();
  for (const std::string& dotted : list->dotted)
    if (strcasecmp(address, dotted.c_str()) == 0) return 1;
  return 0;
}
