// RADIUS address pools: building from the RadiusNASIP-<NAS> sections,
// allocation for Access-Accepts, release at accounting stops. Every read and
// write of the array happens under AddressPoolLock, which lives for the
// whole process; debug lines of the holder search and the release are written
// under it (the log lock is innermost), the others after it is released.
#include "gateway/identity/radius_pools.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "gateway/identity/radius_settings.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/crit_sec.h"
#include "platform/ipv4.h"
#include "platform/no_destroy.h"

namespace {

// The lock guards every read and write of entries.
struct Pools {
  plat::CritSec lock;  // AddressPoolLock
  std::vector<AddressPoolEntry> entries;
};

plat::NoDestroy<Pools> pools;

constexpr uint32_t kMaxPart = 255;
// Digits of one number read at most (more cannot be a byte anyway).
constexpr int kMaxDigits = 10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at text[pos] into *value; false when there is none or the
// number is too long to be a byte.
bool ReadNumber(const std::string& text, size_t& pos, uint32_t* value) {
  if (pos >= text.size() || !IsDigit(text[pos])) return false;
  uint64_t n = 0;
  int digits = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    // More than 10 digits fails. Up to 10 digits fit in 64 bits and are clamped below, which still
    // fails the callers' check against 255.
    if (++digits > kMaxDigits) return false;
    n = n * 10 + static_cast<uint64_t>(text[pos++] - '0');
  }
  *value = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
  return true;
}

uint32_t Now() { return static_cast<uint32_t>(plat::LocalNow().unix_time); }

// NAS ports 0xFFFFFFFE and 0xFFFFFFFF would read as entry states: no port.
uint32_t RealPort(uint32_t nas_port) {
  // State values double as port numbers, so a port equal to a sentinel state is treated as 0 (no
  // port).
  return (nas_port == kPoolStateReleased || nas_port == kPoolStateHeldNoPort) ? 0 : nas_port;
}

bool SecondsSince(uint32_t now, uint32_t then, uint32_t limit) {
  // The difference is taken signed, so a time later than now (clock set back) gives a negative
  // value and false instead of a wrapped huge number. For example, now 100 and then 200 give -100,
  // which is not over any limit.
  return static_cast<int64_t>(now) - static_cast<int64_t>(then) > static_cast<int64_t>(limit);
}

// Every state other than free and released means held: either the NAS port number or
// kPoolStateHeldNoPort.
bool IsHeld(uint32_t state) { return state != kPoolStateFree && state != kPoolStateReleased; }

void Take(AddressPoolEntry& e, uint32_t port, const std::string& holder, uint32_t now) {
  e.state = port != 0 ? port : kPoolStateHeldNoPort;
  snprintf(e.holder, sizeof e.holder, "%s", holder.c_str());
  e.release_time = 0;
  e.allocation_time = now;
}

// Releases e (lock held); keep_holder leaves the Calling-Station-Id in place.
void Release(AddressPoolEntry& e, uint32_t now, bool keep_holder) {
  DebugLogf("Radius:  Deallocated IP Address %s for NAS %s, port %d", plat::IPv4Text(e.pool_address).c_str(),
            plat::IPv4Text(e.nas_address).c_str(), static_cast<int>(e.state));
  e.state = kPoolStateReleased;
  e.release_time = now;
  // RadiusReleasePoolAddress keeps the holder, so FindOwnAddress can later hand the same address
  // back to the same Calling-Station-Id.
  if (!keep_holder) e.holder[0] = '\0';
}

// The address a request may have again before any free one is taken: with a
// holder, the holder's released address at this NAS (its other held ones are
// released); without, the address held for this NAS port when ports count.
// The index taken, or -1.
long FindOwnAddress(std::vector<AddressPoolEntry>& entries, uint32_t nas, uint32_t port, const std::string& holder,
                    bool use_nas_port, uint32_t now) {
  // Entries at this NAS whose holder matches case-insensitively are visited in index order. Held
  // ones met before the first released match are released with their holder cleared. The first
  // released match is taken again and returned, and entries after it are not visited.
  if (!holder.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      AddressPoolEntry& e = entries[i];
      if (e.nas_address != nas || !plat::EqualsNoCase(e.holder, holder)) continue;
      if (e.state == kPoolStateReleased) {
        e.state = port != 0 ? port : kPoolStateHeldNoPort;
        e.allocation_time = now;
        e.release_time = 0;
        return static_cast<long>(i);
      }
      if (IsHeld(e.state)) Release(e, now, false);
    }
    return -1;
  }
  // Without a holder, an address is reused by port only when RadiusUseNasPort is on and the port
  // is real.
  if (!use_nas_port || port == 0) return -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    AddressPoolEntry& e = entries[i];
    if (e.nas_address == nas && e.state == port) {
      // Renewing allocation_time keeps the RadiusIPAllocTimeout reclaim from taking this entry
      // right away.
      e.release_time = 0;
      e.allocation_time = now;
      return static_cast<long>(i);
    }
  }
  return -1;
}

}  // namespace

std::vector<uint32_t> RadiusParsePoolKey(const std::string& value) {
  std::vector<uint32_t> out;
  size_t pos = 0;
  uint32_t part[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && pos < value.size() && value[pos] == '.') ++pos;
    if (!ReadNumber(value, pos, &part[i]) || part[i] > kMaxPart) return out;
  }
  uint32_t last = part[3];
  if (pos < value.size() && value[pos] == '-') {
    ++pos;
    uint32_t end = 0;
    if (ReadNumber(value, pos, &end) && end != 0) {
      if (end < part[3]) return out;
      last = end > kMaxPart ? kMaxPart : end;
    }
  }
  // last is at most 255, so b cannot wrap around.
  for (uint32_t b = part[3]; b <= last; ++b)
    out.push_back(htonl(part[0] << 24 | part[1] << 16 | part[2] << 8 | b));
  return out;
}

uint32_t RadiusBuildAddressPoolsFrom(const plat::IniFile& ini) {
  std::vector<AddressPoolEntry> built;
  const std::string_view prefix(kRadiusPoolSectionPrefix);
  size_t listed = 0;
  // The new array is built without the lock; the lock is held only for the swap.
  try {
    for (const std::string& section : ini.Sections()) {
      // The list of section names is read into a buffer of fixed size.
      listed += section.size() + 1;
      // Sections at or past the list limit are ignored, together with all later ones.
      if (listed >= kRadiusPoolSectionList) break;
      if (section.size() <= prefix.size() || !plat::EqualsNoCase(std::string_view(section).substr(0, prefix.size()), prefix))
        continue;
      in_addr nas{};
      if (!plat::ParseIPv4(std::string_view(section).substr(prefix.size()), &nas)) continue;
      const std::string nas_text = plat::IPv4Text(nas.s_addr);
      // Keys are read from 1 upwards; the first missing or empty value ends the section.
      for (uint32_t n = 1; n <= kRadiusPoolMaxKeys; ++n) {
        const std::string key = kRadiusPoolKey + std::to_string(n);
        const std::string value = ini.Get(section, key, "", kRadiusPoolValueSize);
        if (value.empty()) break;
        for (uint32_t address : RadiusParsePoolKey(value)) {
          AddressPoolEntry e;
          e.nas_address = nas.s_addr;
          e.pool_address = address;
          built.push_back(e);
          DebugLogf("NAS IP = %s, Available IP = %s", nas_text.c_str(), plat::IPv4Text(address).c_str());
        }
      }
    }
  } catch (const std::bad_alloc&) {
    built.clear();  // the gateway runs without pools
  }
  const uint32_t count = static_cast<uint32_t>(built.size());
  // The replaced entries move into old and are freed after the lock is released. All held states
  // are dropped along with them.
  std::vector<AddressPoolEntry> old;
  {
    plat::CritSecLock lock(pools.value.lock);
    old.swap(pools.value.entries);
    pools.value.entries.swap(built);
  }
  return count;
}

uint32_t RadiusBuildAddressPools() {
  plat::IniFile ini;
  ini.Load(GetIniPath());  // a missing file gives no pools
  return RadiusBuildAddressPoolsFrom(ini);
}

int RadiusAllocPoolAddress(const char* nas_address, uint32_t nas_port, const char* calling_station_id, char* out,
                           size_t out_size) {
  // The output is cleared first, so every return of 0 leaves an empty text.
  if (out != nullptr && out_size > 0) out[0] = '\0';
  {
    plat::CritSecLock lock(pools.value.lock);
    // An empty array returns before any parsing or settings read.
    if (pools.value.entries.empty()) return 0;
  }
  const char* nas_text = nas_address ? nas_address : "";
  in_addr nas{};
  const bool nas_ok = plat::ParseIPv4(nas_text, &nas);
  const uint32_t port = RealPort(nas_port);
  const std::string holder = std::string(calling_station_id ? calling_station_id : "").substr(0, kRadiusPoolHolderMax);
  const auto settings = GetRadiusSettings();
  const uint32_t now = Now();

  long taken = -1;
  uint32_t address = 0;
  // Search order: the request's own address; a free entry; an entry released longer than
  // kRadiusPoolReuseSeconds; and, when RadiusIPAllocTimeout is set, any entry at this NAS
  // allocated longer ago than that timeout, even a held one. The lock is taken anew for each step,
  // so each step rechecks states that other threads may have changed.
  if (nas_ok) {
    {
      plat::CritSecLock lock(pools.value.lock);
      auto& entries = pools.value.entries;
      taken = FindOwnAddress(entries, nas.s_addr, port, holder, settings->RadiusUseNasPort != 0, now);
      if (taken >= 0) address = entries[static_cast<size_t>(taken)].pool_address;
    }
    if (taken < 0) {
      plat::CritSecLock lock(pools.value.lock);
      auto& entries = pools.value.entries;
      for (size_t i = 0; i < entries.size() && taken < 0; ++i)
        if (entries[i].nas_address == nas.s_addr && entries[i].state == kPoolStateFree) taken = static_cast<long>(i);
      for (size_t i = 0; i < entries.size() && taken < 0; ++i) {
        const AddressPoolEntry& e = entries[i];
        // A released address waits out the reuse period, during which its former holder can still
        // get it back through FindOwnAddress.
        if (e.nas_address == nas.s_addr && e.state == kPoolStateReleased &&
            SecondsSince(now, e.release_time, kRadiusPoolReuseSeconds))
          taken = static_cast<long>(i);
      }
      if (taken >= 0) {
        Take(entries[static_cast<size_t>(taken)], port, holder, now);
        address = entries[static_cast<size_t>(taken)].pool_address;
      }
    }
    if (taken < 0 && settings->RadiusIPAllocTimeout != 0) {
      plat::CritSecLock lock(pools.value.lock);
      auto& entries = pools.value.entries;
      for (size_t i = 0; i < entries.size() && taken < 0; ++i) {
        const AddressPoolEntry& e = entries[i];
        if (e.nas_address == nas.s_addr && SecondsSince(now, e.allocation_time, settings->RadiusIPAllocTimeout))
          taken = static_cast<long>(i);
      }
      if (taken >= 0) {
        Take(entries[static_cast<size_t>(taken)], port, holder, now);
        address = entries[static_cast<size_t>(taken)].pool_address;
      }
    }
  }
  // This also covers a NAS address that does not parse.
  if (taken < 0) {
    DebugLogf("Radius:  No IP Address to allocate for NAS %s, port %d", nas_text, static_cast<int>(port));
    return 0;
  }
  const std::string text = plat::IPv4Text(address);
  if (out != nullptr && out_size > 0) snprintf(out, out_size, "%s", text.c_str());
  DebugLogf("Radius:  Allocated IP Address %s for NAS %s, port %d", text.c_str(), nas_text, static_cast<int>(port));
  return 1;
}

int RadiusReleasePoolAddress(const char* nas_address, uint32_t nas_port, const char* framed_address) {
  in_addr nas{};
  if (!nas_address || !plat::ParseIPv4(nas_address, &nas)) return 0;
  in_addr framed{};
  const bool framed_ok = framed_address != nullptr && plat::ParseIPv4(framed_address, &framed);
  const uint32_t port = RealPort(nas_port);
  const bool by_port = GetRadiusSettings()->RadiusUseNasPort != 0 && port != 0;
  const uint32_t now = Now();
  int released = 0;
  plat::CritSecLock lock(pools.value.lock);
  for (AddressPoolEntry& e : pools.value.entries) {
    if (e.nas_address != nas.s_addr) continue;
    // Every entry at this NAS matching the framed address or, with ports counted, the port is
    // released, and its holder is kept.
    if ((framed_ok && e.pool_address == framed.s_addr) || (by_port && e.state == port)) {
      Release(e, now, true);
      released = 1;
    }
  }
  return released;
}

std::vector<AddressPoolEntry> RadiusPoolSnapshot() {
  plat::CritSecLock lock(pools.value.lock);
  // The caller gets a copy made under the lock.
  return pools.value.entries;
}
