// Identity host lists and the CLI wait. Four lists of content hosts, read
// from numbered keys of section TOLVA by the RADIUS settings thread, decide
// whether a request carries the subscriber's identity, the header-enrichment
// text or a custom header-enrichment value, and whether it is refused.
// WSP method and HTTP proxy threads ask them with the request's host name.
// Tunnels ask for the addresses of the identity hosts, looked up outside
// every list lock and kept a short while, and for the addresses that identity
// was sent to, kept an hour.
// Locks: one per list, held only around the list's own walk or swap (nothing
// else is taken under it; debug lines follow its release), one around the
// identity hosts' addresses, held only to read or replace them, and one in
// the table of addresses identity was sent to, held only for the table's own
// work (never during a lookup).
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/kept_address_table.h"
#include "gateway/identity/client_sessions.h"
#include "platform/crit_sec.h"
#include "platform/ini_file.h"

inline constexpr size_t kDomainEntryMax = 99;          // characters per entry
inline constexpr uint32_t kDomainListMaxKeys = 10000;  // numbered keys read at most
inline constexpr uint32_t kRadiusCLIWaitMs = 2000;
inline constexpr uint32_t kRadiusCLIPauseMs = 1000;

// Key prefixes of the four lists (the keys are prefix1, prefix2, ...).
inline constexpr const char* kIncludeMSISDNForDomainKey = "IncludeMSISDNForDomain";
inline constexpr const char* kIncludeHHEForDomainKey = "IncludeHHEForDomain";
inline constexpr const char* kCustomHHEForDomainKey = "CustomHHEForDomain";
inline constexpr const char* kBlockedHostKey = "BlockedHost";

// One host list: its entries in key order (none while empty) and its lock.
struct DomainList {
  plat::CritSec lock;
  std::vector<std::string> entries;  // each <= kDomainEntryMax characters
};

extern DomainList& MSISDNDomainList;     // IncludeMSISDNForDomain%u
extern DomainList& HHEDomainList;        // IncludeHHEForDomain%u
extern DomainList& CustomHHEDomainList;  // CustomHHEForDomain%u
extern DomainList& BlockedHostList;      // BlockedHost%u

// Re-reads list from the keys prefix1, prefix2, ... of section TOLVA of ini
// when they changed (compared without regard to case): values of at most 99
// characters up to the first empty key, at most 10,000. The new list is built
// aside and swapped in under the list's lock. 1 when the list was rebuilt,
// 0 when the keys were unchanged.
int RebuildDomainList(const plat::IniFile& ini, DomainList& list, const char* prefix);

// Frees the four lists, each under its own lock (RADIUS settings thread end).
void FreeDomainLists();

// Host checks. The host is compared without a ":port" suffix and without
// trailing dots. An entry matches when it begins with "*", equals the host
// (case aside), or is a shorter ending of the host that follows a ".". When
// both the entry and the host are numbers (NumericHostReadings: dotted with
// leading zeros, octal, hexadecimal, short forms, hexadecimal parts without
// digits), their addresses are compared as well: a blocked entry matches a
// host that any reading takes to one of its addresses; an identity entry matches only a host that every
// reading takes to one of its addresses, so identity never goes to an
// address the entry does not name.

// 1 when requests to host carry the subscriber's identity (not WDP-only,
// IncludeMSISDN on, host listed), else 0.
int CheckIncludeMSISDNForDomain(const char* host);

// 1 when requests to host carry the HHE text (HHECallbackURL set, host
// listed), else 0.
int CheckIncludeHHEForDomain(const char* host);

// 1 and the matching entry (<= 99 characters) when host gets a custom
// header-enrichment value (HHECallbackURL set, host listed), else 0 and an
// empty entry.
int CheckCustomHHEForDomain(const char* host, std::string& entry);

// 1 when requests to host are refused (not WDP-only, host listed), else 0.
int CheckBlockedHost(const char* host);

// How long the looked-up addresses of the identity hosts are kept.
inline constexpr uint32_t kIdentityAddressesMaxAgeMs = 30000;

// The addresses of the identity hosts: of every entry of the identity lists
// in force (the MSISDN list with IncludeMSISDN on and not WDP-only, both HHE
// lists with HHECallbackURL set), a number as either reading takes it, a name
// as its IPv4 lookup answers. An entry beginning with "*" names no address
// (it matches every host by name); a subdomain of an entry is known by name
// only.
struct IdentityAddresses {
  uint32_t taken_ms = 0;
  std::vector<std::string> entries;  // the entries in force they were looked up for
  std::vector<in_addr_t> addresses;  // sorted, network byte order
  // true when address is one of them.
  bool Has(in_addr address) const;
};

// The identity hosts' addresses; looked up anew (no lock held during the
// lookups) when the entries in force changed or the kept ones are older than
// kIdentityAddressesMaxAgeMs, so the call may take as long as the lookups.
// Never null.
std::shared_ptr<const IdentityAddresses> IdentityHostAddresses();

// The identity servers' kept addresses: every address that the proxy or the
// WAP side is connected to when a request leaves with identity headers (an
// identity-list host's request; through an upstream proxy, the addresses of
// the gateway's own lookup of the host) joins before the request is sent,
// and is held at least kIdentityServerKeepMs after its last use, up to
// kIdentityServerAddressesMax addresses (the least recently used go first).
// A server of a subdomain of an entry, or one that moved, is then known by
// address as well as by name.
inline constexpr uint32_t kIdentityServerAddressesMax = 4096;
inline constexpr uint64_t kIdentityServerKeepMs = 3600000;  // an hour

// The connected sock's peer joins the kept addresses (an IPv4 peer only).
void KeepIdentityServerPeer(int sock);
// The IPv4 addresses host names (HostIPv4Addresses: its numeric readings, or
// a lookup, made with no lock held) join the kept addresses.
void KeepIdentityServerHost(const char* host);
// true while address is a kept identity server address.
bool IdentityServerAddressKept(in_addr address);
// true when any address is kept.
bool IdentityServerAddressesKept();
// Forgets every kept address (tests).
void ForgetIdentityServerAddresses();

// 1 when the request must be refused because the session still has no MSISDN
// after about 2 s (RadiusRequireCLI on, not WDP-only), else 0. Sleeps with no
// lock held.
int WaitForRadiusCLI(WSPSession* session);
