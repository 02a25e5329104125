// Identity host lists and the CLI wait. The RADIUS settings thread rebuilds
// the lists; WSP method and HTTP proxy threads check hosts against them and
// wait for a subscriber number. Each list is walked or replaced under its own
// lock only; the lists are never destroyed (only emptied), so a late reader
// never meets a destroyed lock. The identity hosts' addresses are looked up
// by the tunnel thread that finds them old, with no lock held, and kept
// under a lock of their own that is taken after a list lock is released.
// The addresses identity was sent to are kept in a table of fixed size whose
// lock is taken with no other lock held; their lookups are made before it.
#include "gateway/identity/identity_hosts.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/identity/radius_settings.h"
#include "platform/ascii_case.h"
#include "platform/no_destroy.h"
#include "platform/clock.h"

namespace {

struct Lists {
  DomainList msisdn;
  DomainList hhe;
  DomainList custom_hhe;
  DomainList blocked;
};

plat::NoDestroy<Lists> lists;

constexpr const char* kSection = "TOLVA";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The keys prefix1, prefix2, ... of section TOLVA, looked up by number. The
// section is indexed once, so reading thousands of keys stays linear.
class NumberedKeys {
 public:
  NumberedKeys(const plat::IniFile& ini, const char* prefix) : prefix_(Lower(prefix)) {
    for (auto& [name, value] : ini.Keys(kSection)) {
      std::string key = Lower(name);
      if (key.compare(0, prefix_.size(), prefix_) == 0) values_.emplace(std::move(key), value);  // first one wins
    }
  }

  // The value of prefix<number> cut to kDomainEntryMax characters; "" when missing.
  std::string Get(uint32_t number) const {
    const auto it = values_.find(prefix_ + std::to_string(number));
    return it == values_.end() ? std::string() : it->second.substr(0, kDomainEntryMax);
  }

 private:
  std::string prefix_;
  std::unordered_map<std::string, std::string> values_;
};

std::string_view WithoutTrailingDots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The host without a ":port" suffix and without trailing dots, so that
// "host.", "host:80" and "host" are one host.
std::string_view NormalHost(std::string_view host) {
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
    host = host.substr(0, colon);
  return WithoutTrailingDots(host);
}

// How a numeric host meets a numeric entry: a blocked entry takes a host
// that any reading names, an identity entry only one that every reading names.
enum class Readings { kAny, kEvery };

bool Named(const std::vector<in_addr>& addresses, in_addr a) {
  return std::any_of(addresses.begin(), addresses.end(), [a](in_addr b) { return a.s_addr == b.s_addr; });
}

// host_numbers: the host's NumericHostReadings (empty for a name).
bool EntryMatches(std::string_view entry, std::string_view host, const std::vector<in_addr>& host_numbers,
                  Readings rule) {
  if (!entry.empty() && entry[0] == '*') return true;
  entry = WithoutTrailingDots(entry);
  if (plat::EqualsNoCase(entry, host)) return true;
  if (!host_numbers.empty()) {
    const std::vector<in_addr> numbers = NumericHostReadings(entry);
    if (!numbers.empty()) {
      const auto named = [&numbers](in_addr a) { return Named(numbers, a); };
      if (rule == Readings::kAny ? std::any_of(host_numbers.begin(), host_numbers.end(), named)
                                 : std::all_of(host_numbers.begin(), host_numbers.end(), named))
        return true;
    }
  }
  if (entry.empty() || entry.size() >= host.size()) return false;
  const size_t start = host.size() - entry.size();
  return host[start - 1] == '.' && plat::EqualsNoCase(host.substr(start), entry);
}

// -1 when the list is empty, 0 when no entry matches, 1 when one does (its
// text in *matched when asked for).
int MatchHost(DomainList& list, const char* host, std::string* matched, Readings rule = Readings::kEvery) {
  const std::string_view h = NormalHost(host);
  const std::vector<in_addr> numbers = NumericHostReadings(h);
  plat::CritSecLock lock(list.lock);
  if (list.entries.empty()) return -1;
  for (const std::string& entry : list.entries) {
    if (EntryMatches(entry, h, numbers, rule)) {
      if (matched) *matched = entry;
      return 1;
    }
  }
  return 0;
}

// The entries of the identity lists in force, list by list.
std::vector<std::string> IdentityEntriesInForce() {
  std::vector<std::string> out;
  const auto take = [&out](DomainList& list) {
    plat::CritSecLock lock(list.lock);
    out.insert(out.end(), list.entries.begin(), list.entries.end());
  };
  const auto radius = GetRadiusSettings();
  if (!ProcessMode().WDPOnly && radius->IncludeMSISDN) take(MSISDNDomainList);
  if (!radius->HHECallbackURL.empty()) {
    take(HHEDomainList);
    take(CustomHHEDomainList);
  }
  return out;
}

std::mutex identity_addresses_lock;
std::shared_ptr<const IdentityAddresses> identity_addresses;  // under identity_addresses_lock

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The identity servers' kept addresses, made at the first use and never
// destroyed.
struct IdentityServers {
  KeptAddressTable table{kIdentityServerAddressesMax, kIdentityServerKeepMs, SteadyMs};
};

KeptAddressTable& IdentityServerTable() {
  static plat::NoDestroy<IdentityServers> servers;
  return servers.value.table;
}

}  // namespace

DomainList& MSISDNDomainList = lists.value.msisdn;
DomainList& HHEDomainList = lists.value.hhe;
DomainList& CustomHHEDomainList = lists.value.custom_hhe;
DomainList& BlockedHostList = lists.value.blocked;

int RebuildDomainList(const plat::IniFile& ini, DomainList& list, const char* prefix) {
  const NumberedKeys keys(ini, prefix);
  {
    plat::CritSecLock lock(list.lock);
    bool changed = false;
    if (list.entries.empty()) {
      changed = !keys.Get(1).empty();
    } else {
      uint32_t number = 1;
      for (const std::string& entry : list.entries) {
        const std::string value = keys.Get(number++);
        if (value.empty() || !plat::EqualsNoCase(value, entry)) {
          changed = true;
          break;
        }
      }
      if (!changed) changed = !keys.Get(number).empty();
    }
    if (!changed) return 0;
  }
  std::vector<std::string> fresh;
  for (uint32_t number = 1; number <= kDomainListMaxKeys; ++number) {
    std::string value = keys.Get(number);
    if (value.empty()) break;
    fresh.push_back(std::move(value));
  }
  {
    plat::CritSecLock lock(list.lock);
    list.entries.swap(fresh);
  }
  return 1;  // the old entries go with fresh, outside the lock
}

void FreeDomainLists() {
  for (DomainList* list : {&MSISDNDomainList, &HHEDomainList, &CustomHHEDomainList, &BlockedHostList}) {
    std::vector<std::string> old;
    plat::CritSecLock lock(list->lock);
    old.swap(list->entries);
  }
}

int CheckIncludeMSISDNForDomain(const char* host) {
  if (!host) host = "";
  if (ProcessMode().WDPOnly) return 0;
  if (!GetRadiusSettings()->IncludeMSISDN) return 0;
  const int match = MatchHost(MSISDNDomainList, host, nullptr);
  if (match < 0) return 0;
  if (match) {
    DebugLogf("Host %s receives Radius MSISDN Information", host);
    return 1;
  }
  DebugLogf("Host %s does not receive Radius MSISDN Information", host);
  return 0;
}

int CheckIncludeHHEForDomain(const char* host) {
  if (!host) host = "";
  if (GetRadiusSettings()->HHECallbackURL.empty()) return 0;
  const int match = MatchHost(HHEDomainList, host, nullptr);
  if (match < 0) return 0;
  if (match) {
    DebugLogf("Host %s receives Aliased HHE Information", host);
    return 1;
  }
  DebugLogf("Host %s does not receive Aliased HHE Information", host);
  return 0;
}

int CheckCustomHHEForDomain(const char* host, std::string& entry) {
  entry.clear();
  if (!host) host = "";
  if (GetRadiusSettings()->HHECallbackURL.empty()) return 0;
  const int match = MatchHost(CustomHHEDomainList, host, &entry);
  if (match < 0) return 0;
  if (match) {
    DebugLogf("Host %s (%s) receives Custom HHE Information", host, entry.c_str());
    return 1;
  }
  DebugLogf("Host %s does not receive Custom HHE Information", host);
  return 0;
}

int CheckBlockedHost(const char* host) {
  if (!host) host = "";
  if (ProcessMode().WDPOnly) return 0;
  if (MatchHost(BlockedHostList, host, nullptr, Readings::kAny) != 1) return 0;
  DebugLogf("Host %s is blocked", host);
  return 1;
}

int WaitForRadiusCLI(WSPSession* session) {
  if (ProcessMode().WDPOnly || !GetRadiusSettings()->RadiusRequireCLI) return 0;
  const uint32_t start = plat::TickMs();
  SubscriberInfo info;
  WSPGetSubscriberInfo(session, info);
  if (!info.MSISDN.empty()) return 0;
  while (plat::TickMs() - start < kRadiusCLIWaitMs) {
    WSPGetSubscriberInfo(session, info);
    if (!info.MSISDN.empty()) return 0;
    WriteDebugLog("Debug:  Pause for CLI from Radius Server");
    plat::SleepMs(kRadiusCLIPauseMs);
  }
  return 1;
}

bool IdentityAddresses::Has(in_addr address) const {
  return std::binary_search(addresses.begin(), addresses.end(), address.s_addr);
}

std::shared_ptr<const IdentityAddresses> IdentityHostAddresses() {
  std::vector<std::string> entries = IdentityEntriesInForce();
  {
    std::lock_guard<std::mutex> guard(identity_addresses_lock);
    if (identity_addresses && identity_addresses->entries == entries &&
        plat::TickMs() - identity_addresses->taken_ms < kIdentityAddressesMaxAgeMs)
      return identity_addresses;
  }
  // Looked up with no lock held; two threads that both found them old both
  // look up, and the later one's addresses stay.
  auto fresh = std::make_shared<IdentityAddresses>();
  for (const std::string& entry : entries) {
    if (entry.empty() || entry[0] == '*') continue;
    const std::string host(NormalHost(entry));
    for (const in_addr a : HostIPv4Addresses(host.c_str())) fresh->addresses.push_back(a.s_addr);
  }
  std::sort(fresh->addresses.begin(), fresh->addresses.end());
  fresh->addresses.erase(std::unique(fresh->addresses.begin(), fresh->addresses.end()), fresh->addresses.end());
  fresh->entries = std::move(entries);
  fresh->taken_ms = plat::TickMs();
  std::lock_guard<std::mutex> guard(identity_addresses_lock);
  identity_addresses = fresh;
  return fresh;
}

void KeepIdentityServerPeer(int sock) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) return;
  IdentityServerTable().Use(peer.sin_addr);
}

void KeepIdentityServerHost(const char* host) {
  for (const in_addr a : HostIPv4Addresses(host ? host : "")) IdentityServerTable().Use(a);
}

bool IdentityServerAddressKept(in_addr address) { return IdentityServerTable().Has(address); }

bool IdentityServerAddressesKept() { return IdentityServerTable().Count() != 0; }

void ForgetIdentityServerAddresses() { IdentityServerTable().Clear(); }
