// Identity host lists and the CLI wait. Four lists of content hosts, read
// from numbered keys of section TOLVA by the RADIUS settings thread, decide
// whether a request carries the subscriber's identity, the header-enrichment
// text or a custom header-enrichment value, and whether it is refused.
// WSP method and HTTP proxy threads ask them with the request's host name.
// Locks: one per list, held only around the list's own walk or swap (nothing
// else is taken under it; debug lines follow its release).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// (case aside), or is a shorter ending of the host that follows a ".".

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

// 1 when the request must be refused because the session still has no MSISDN
// after about 2 s (RadiusRequireCLI on, not WDP-only), else 0. Sleeps with no
// lock held.
int WaitForRadiusCLI(WSPSession* session);
