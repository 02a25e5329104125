// Cookie store: Set-Cookie parsing, the Cookie header of a request and the
// session's list, kept within its bounds at every addition. Runs on the WAP
// workers. Each operation reads its session's MSISDN under the bucket lock
// first (never while WSPSessionWideLock is held, which would invert the lock
// order), then works under WSPSessionWideLock; debug lines are written under
// it (the log lock is innermost).
#include "gateway/identity/cookie_store.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string_view>

#include "gateway/core/logs.h"
#include "gateway/identity/cookie_files.h"
#include "gateway/identity/radius_settings.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"

namespace {

using cookie_detail::CookieOwner;

constexpr int64_t kFirstYear = 1980;
constexpr int64_t kLastSignedSecond = 0x7FFFFFFF;  // 2038-01-19 03:14:07 UTC
constexpr uint32_t kDigitsMax = 999999999;         // a run of digits saturates here

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The attribute names of a Set-Cookie value. HttpOnly and SameSite are
// attributes of today's origins (with no effect here): read as cookie names,
// every such answer would add a cookie "HttpOnly=" to the subscriber's jar.
const char* const kReservedNames[] = {"path",    "expires", "domain",   "comment",
                                      "secure",  "version", "max-age",  "httponly",
                                      "samesite"};

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }
bool IsSpace(char c) { return c != '\0' && Byte(c) <= 32; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Quote tracking shared by the item parsers: a double quote opens a stretch
// unless a single-quoted one is open, and closes an open double-quoted one;
// an apostrophe likewise.
struct Quotes {
  bool dq = false;
  bool sq = false;
  void See(char c) {
    if (c == '"' && !sq) dq = !dq;
    if (c == '\'' && !dq) sq = !sq;
  }
  bool Inside() const { return dq || sq; }
};

struct Item {
  std::string name;
  std::string value;
};

Item ReadItem(const char* text) {
  Item item;
  const char* p = text;
  for (; *p && Byte(*p) > 32 && *p != '=' && *p != ';'; ++p)
    if (item.name.size() < kCookieNameMax) item.name += *p;
  while (IsSpace(*p)) ++p;
  if (*p != '=') return item;
  Quotes quotes;
  for (++p; *p && !(*p == ';' && !quotes.Inside()); ++p) {
    if (item.value.size() < kCookieValueMax) item.value += *p;
    quotes.See(*p);
  }
  return item;
}

// "path" or "$path" and the like.
bool IsAttribute(const std::string& name, std::string_view attribute) {
  std::string_view n = name;
  if (!n.empty() && n[0] == '$') n.remove_prefix(1);
  return plat::EqualsNoCase(n, attribute);
}

// Reads a run of digits at p, saturating.
uint32_t ReadDigits(const char*& p) {
  uint32_t n = 0;
  for (; IsDigit(*p); ++p) n = (n > kDigitsMax / 10) ? kDigitsMax : n * 10 + static_cast<uint32_t>(*p - '0');
  return n > kDigitsMax ? kDigitsMax : n;
}

void SkipToDigit(const char*& p) {
  while (*p && !IsDigit(*p)) ++p;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian; month 1..12,
// any day, which normalises as timegm does).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string Cut(const std::string& text, size_t max) { return text.size() > max ? text.substr(0, max) : text; }

// The request path up to its last '/' or '\' (kept); "/" without either.
std::string DefaultPath(const std::string& request_path) {
  const std::string p = Cut(request_path, kCookiePathMax);
  const size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? std::string("/") : p.substr(0, slash + 1);
}

// A domain attribute with a leading dot and no further dot (".com") would
// reach every host under a top-level domain: it counts as not given.
bool IsTopLevelDomain(const std::string& domain) {
  return !domain.empty() && domain[0] == '.' && domain.find('.', 1) == std::string::npos;
}

bool SameKey(const CookieEntry& e, const std::string& path, const std::string& domain, const std::string& name) {
  return plat::EqualsNoCase(e.path, path) && plat::EqualsNoCase(e.domain, domain) && plat::EqualsNoCase(e.name, name);
}

// Unlinks the cookie at link; true when it was a persistent one.
bool Drop(std::unique_ptr<CookieEntry>* link) {
  std::unique_ptr<CookieEntry> gone = std::move(*link);
  *link = std::move(gone->next);
  return gone->expiry != 0;
}

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The link of the oldest cookie (the last in the list) of the domain that
// holds the most bytes; domain wins a tie.
std::unique_ptr<CookieEntry>* OldestOfLargestShare(std::unique_ptr<CookieEntry>& first, const std::string& domain) {
  struct Share {
    size_t bytes = 0;
    std::unique_ptr<CookieEntry>* oldest = nullptr;
  };
  std::map<std::string, Share> shares;
  for (std::unique_ptr<CookieEntry>* link = &first; *link; link = &(*link)->next) {
    Share& share = shares[Lower((*link)->domain)];
    share.bytes += CookieFileLineSize(**link);
    share.oldest = link;
  }
  const auto own = shares.find(Lower(domain));
  const Share* largest = own != shares.end() ? &own->second : nullptr;
  for (const auto& [name, share] : shares)
    if (!largest || share.bytes > largest->bytes) largest = &share;
  return largest ? largest->oldest : nullptr;
}

// Brings the session's cookies within the bounds after a cookie of domain was
// stored: the domain's oldest go while it holds more than
// kCookiesPerDomainMax, then, while the session holds more than kCookiesMax
// or kCookieBytesMax, the oldest of the largest share. True when a persistent
// cookie went (the file changes). Under WSPSessionWideLock; one addition puts
// the list at most one cookie (or one value's growth) past a bound, so this
// drops one cookie or two, each after a walk of the bounded list.
bool KeepWithinBounds(WSPSession& s, const std::string& domain) {
  bool dropped_persistent = false;
  for (;;) {
    size_t count = 0;
    size_t bytes = 0;
    size_t own = 0;
    std::unique_ptr<CookieEntry>* own_oldest = nullptr;
    for (std::unique_ptr<CookieEntry>* link = &s.Cookies; *link; link = &(*link)->next) {
      ++count;
      bytes += CookieFileLineSize(**link);
      if (plat::EqualsNoCase((*link)->domain, domain)) {
        ++own;
        own_oldest = link;
      }
    }
    std::unique_ptr<CookieEntry>* victim = nullptr;
    if (own > kCookiesPerDomainMax)
      victim = own_oldest;
    else if (count > kCookiesMax || bytes > kCookieBytesMax)
      victim = OldestOfLargestShare(s.Cookies, domain);
    if (!victim) return dropped_persistent;
    DebugLogf("%s%s -- Cookie: %s dropped (too many cookies)", (*victim)->domain.c_str(), (*victim)->path.c_str(),
              (*victim)->name.c_str());
    if (Drop(victim)) dropped_persistent = true;
  }
}

// Removes the stored cookie of (path, domain, name) after a Set-Cookie whose
// expires date has passed; rewrites the cookie file when it was persistent.
void RemoveCookie(const CookieOwner& owner, const std::string& name, const std::string& path,
                  const std::string& domain) {
  cookie_detail::LoadCookieFile(owner);
  plat::CritSecLock lock(WSPSessionWideLock);
  bool persistent = false;
  bool removed = false;
  for (std::unique_ptr<CookieEntry>* link = &owner.session->Cookies; *link;) {
    if (SameKey(**link, path, domain, name)) {
      if (Drop(link)) persistent = true;
      removed = true;
    } else {
      link = &(*link)->next;
    }
  }
  if (!removed) return;
  DebugLogf("%s%s -- Cookie: %s removed (expired)", domain.c_str(), path.c_str(), name.c_str());
  if (persistent) cookie_detail::WriteCookieFile(owner);
}

void StoreParsedCookie(const CookieOwner& owner, const Item& cookie, const std::string& given_path,
                       const std::string& given_domain, bool has_expires, uint32_t expiry, const std::string& host,
                       const std::string& request_path) {
  std::string path = given_path;
  if (path.empty() || !plat::StartsWithNoCase(request_path, path)) path = DefaultPath(request_path);
  std::string domain = given_domain;
  if (domain.empty() || IsTopLevelDomain(domain) || !CookieDomainMatch(domain.c_str(), host.c_str()))
    domain = Cut(host, kCookieDomainMax);
  DebugLogf("Debug2 Parse Cookie:  path=%s", path.c_str());
  DebugLogf("Debug2 Parse Cookie:  domain=%s", domain.c_str());
  if (expiry != 0) DebugLogf("Debug2 Parse Cookie:  expires=%X", expiry);
  if (has_expires && expiry == 0) {
    RemoveCookie(owner, cookie.name, path, domain);
    return;
  }
  cookie_detail::AddCookie(owner, cookie.name, cookie.value, path, domain, expiry, 0);
}

}  // namespace

uint32_t CookieNow() {
  const time_t now = plat::LocalNow().unix_time;
  if (now <= 0) return 0;
  if (static_cast<uint64_t>(now) >= 0xFFFFFFFFull) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(now);
}

cookie_detail::CookieOwner cookie_detail::OwnerOf(WSPSession* session) {
  CookieOwner owner;
  owner.session = session;
  owner.settings = GetSessionSettings();
  owner.now = CookieNow();
  bool fake;
  {
    WSPSessionBucketLock lock(WSPAddressHash(session->ClientAddress));
    owner.msisdn = session->MSISDN;
    fake = session->MSISDNIsFake != 0;
  }
  owner.file_allowed = !fake && IsCookieFileMSISDN(owner.msisdn);
  return owner;
}

int CookieDomainMatch(const char* domain, const char* host) {
  if (!domain || !host) return 0;
  const std::string_view d = domain;
  const std::string_view h = host;
  if (plat::EqualsNoCase(d, h)) return 1;
  if (d.empty() || d[0] != '.' || h.size() <= d.size()) return 0;
  return plat::EqualsNoCase(h.substr(h.size() - d.size()), d) ? 1 : 0;
}

void ParseCookiePair(const char* text, char* name, char* value) {
  const Item item = ReadItem(text ? text : "");
  if (name) memcpy(name, item.name.c_str(), item.name.size() + 1);
  if (value) memcpy(value, item.value.c_str(), item.value.size() + 1);
}

bool IsCookieAttributeName(std::string_view name) {
  if (!name.empty() && name[0] == '$') return true;
  for (const char* r : kReservedNames)
    if (plat::EqualsNoCase(name, r)) return true;
  return false;
}

int IsReservedCookieName(const char* text) { return IsCookieAttributeName(ReadItem(text ? text : "").name) ? 1 : 0; }

const char* NextCookiePair(const char* text) {
  if (!text) return text;
  Quotes quotes;
  const char* p = text;
  for (; *p; ++p) {
    if (*p == ';' && !quotes.Inside()) {
      ++p;
      while (IsSpace(*p)) ++p;
      return p;
    }
    quotes.See(*p);
  }
  return p;
}

int64_t cookie_detail::CookieDateSeconds(const char* text) {
  const char* p = text ? text : "";
  SkipToDigit(p);
  const int64_t day = ReadDigits(p);
  while (*p && !IsLetter(*p)) ++p;
  int64_t month = 1;
  for (int m = 0; m < 12; ++m) {
    if (strlen(p) >= 3 && plat::EqualsNoCase(std::string_view(p, 3), kMonths[m])) {
      month = m + 1;
      break;
    }
  }
  SkipToDigit(p);
  int64_t year = ReadDigits(p);
  if (year < 100) year += (year < 80) ? 2000 : 1900;
  int64_t clock[3] = {0, 0, 0};
  for (int64_t& field : clock) {
    SkipToDigit(p);
    field = ReadDigits(p);
  }
  const int64_t hour = clock[0] >= 24 ? 0 : clock[0];
  const int64_t minute = clock[1] >= 60 ? 0 : clock[1];
  const int64_t second = clock[2] >= 60 ? 0 : clock[2];
  if (year < kFirstYear) return -1;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

uint32_t cookie_detail::CookieExpiry(int64_t seconds, uint32_t now) {
  if (seconds <= 0) return 0;
  if (seconds > kLastSignedSecond) return kCookieNeverExpires;
  return static_cast<uint32_t>(seconds) < now ? 0 : static_cast<uint32_t>(seconds);
}

uint32_t ParseCookieDate(const char* text) {
  return cookie_detail::CookieExpiry(cookie_detail::CookieDateSeconds(text), CookieNow());
}

void WSPParseSetCookie(WSPSession* session, const char* value, const char* host, const char* path) {
  if (!session || !value) return;
  const CookieOwner owner = cookie_detail::OwnerOf(session);
  if (!owner.settings->EnableCookies) return;
  const std::string request_host = host ? host : "";
  const std::string request_path = path ? path : "";
  const char* p = value;
  while (IsSpace(*p)) ++p;
  while (*p) {
    const Item item = ReadItem(p);
    p = NextCookiePair(p);
    // Reserved items before the first cookie, or after a nameless item, belong to no cookie.
    if (IsCookieAttributeName(item.name)) {
      DebugLogf("Debug2 Parse Reserved Cookie Name:  %s=%s", item.name.c_str(), item.value.c_str());
      continue;
    }
    if (item.name.empty()) continue;
    DebugLogf("Debug2 Parse Cookie:  %s=%s", item.name.c_str(), item.value.c_str());
    std::string given_path;
    std::string given_domain;
    bool has_expires = false;
    uint32_t expiry = 0;
    while (*p) {
      const Item attribute = ReadItem(p);
      if (!IsCookieAttributeName(attribute.name)) break;
      p = NextCookiePair(p);
      DebugLogf("Debug2 Parse Reserved Cookie Name:  %s=%s", attribute.name.c_str(), attribute.value.c_str());
      if (IsAttribute(attribute.name, "path")) {
        given_path = Cut(attribute.value, kCookiePathMax);
      } else if (IsAttribute(attribute.name, "domain")) {
        given_domain = Cut(attribute.value, kCookieDomainMax);
      } else if (IsAttribute(attribute.name, "expires")) {
        has_expires = true;
        expiry = cookie_detail::CookieExpiry(cookie_detail::CookieDateSeconds(attribute.value.c_str()), owner.now);
      }
    }
    StoreParsedCookie(owner, item, given_path, given_domain, has_expires, expiry, request_host, request_path);
  }
}

void WSPAddCookie(WSPSession* session, const char* name, const char* value, const char* path, const char* domain,
                  uint32_t expiry, int loading) {
  if (!session) return;
  cookie_detail::AddCookie(cookie_detail::OwnerOf(session), name ? name : "", value ? value : "",
                           path ? path : "", domain ? domain : "", expiry, loading);
}

void cookie_detail::AddCookie(const CookieOwner& owner, const std::string& name_in, const std::string& value_in,
                              const std::string& path_in, const std::string& domain_in, uint32_t expiry,
                              int loading) {
  const std::string name = Cut(name_in, kCookieNameMax);
  const std::string value = Cut(value_in, kCookieValueMax);
  const std::string path = Cut(path_in, kCookiePathMax);
  const std::string domain = Cut(domain_in, kCookieDomainMax);
  if (owner.settings->PersistentCookiesAsSession) expiry = 0;
  LoadCookieFile(owner);
  const bool expired = expiry != 0 && expiry < owner.now;
  char expires[40] = "";
  if (expiry != 0) snprintf(expires, sizeof expires, " -- Expires: %X%s", expiry, expired ? " (expired)" : "");
  DebugLogf("%s%s -- Cookie: %s=%s%s", domain.c_str(), path.c_str(), name.c_str(), value.c_str(), expires);
  if (expired || name.empty() || path.empty() || domain.empty()) return;
  // The cookie goes back into request header lines: a CR or LF in it would
  // end a line there, so such a cookie is not kept.
  for (const std::string* field : {&name, &value, &path, &domain})
    if (field->find_first_of("\r\n") != std::string::npos) return;

  plat::CritSecLock lock(WSPSessionWideLock);
  if (expiry != 0 && owner.msisdn.empty()) {
    WriteDebugLog(
        "Debug:  Persistent Cookie ignored without MSISDN or PersistentCookiesAsSession=Yes in TOLVA.INI");
    return;
  }
  WSPSession* s = owner.session;
  bool found = false;
  bool changed = false;
  std::unique_ptr<CookieEntry>* tail = &s->Cookies;
  for (; *tail; tail = &(*tail)->next) {
    CookieEntry* e = tail->get();
    if (!SameKey(*e, path, domain, name)) continue;
    found = true;
    if (e->expiry != expiry) changed = true;
    if (e->value != value) {
      if (e->expiry != 0 || expiry != 0) changed = true;
      try {
        e->value = value;
      } catch (const std::bad_alloc&) {
        e->value.clear();
      }
    }
    e->expiry = expiry;
  }
  if (!found) {
    try {
      auto entry = std::make_unique<CookieEntry>();
      entry->name = name;
      entry->value = value;
      entry->path = path;
      entry->domain = domain;
      entry->expiry = expiry;
      if (loading) {
        *tail = std::move(entry);  // the file lists the newest first
      } else {
        entry->next = std::move(s->Cookies);
        s->Cookies = std::move(entry);
      }
      if (expiry != 0) changed = true;
    } catch (const std::bad_alloc&) {
      return;  // left out
    }
  }
  if (KeepWithinBounds(*s, domain)) changed = true;
  if (changed && !loading) WriteCookieFile(owner);
}

void WSPBuildCookieHeader(WSPSession* session, const char* host, const char* path, char* output, size_t size) {
  if (!session || !output || size == 0) return;
  const CookieOwner owner = cookie_detail::OwnerOf(session);
  if (!owner.settings->EnableCookies) return;
  const char* request_host = host ? host : "";
  const std::string_view request_path = path ? path : "";
  cookie_detail::LoadCookieFile(owner);

  const size_t used = strnlen(output, size - 1);
  const size_t room = size - 1 - used;
  std::string line;
  {
    plat::CritSecLock lock(WSPSessionWideLock);
    for (const CookieEntry* e = session->Cookies.get(); e; e = e->next.get()) {
      if (!plat::StartsWithNoCase(request_path, e->path) || !CookieDomainMatch(e->domain.c_str(), request_host))
        continue;
      const size_t piece = (line.empty() ? 8 : 2) + e->name.size() + 1 + e->value.size();
      if (line.size() + piece + 2 > room) continue;  // left out: it does not fit with the line end
      line += line.empty() ? "Cookie: " : "; ";
      line += e->name;
      line += '=';
      line += e->value;
    }
    if (line.empty()) return;
    WriteDebugLog(line.c_str());
  }
  line += "\r\n";
  memcpy(output + used, line.c_str(), line.size() + 1);
}

void WSPFreeCookies(std::unique_ptr<CookieEntry>& first) { first.reset(); }
