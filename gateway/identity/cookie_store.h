// Cookie store: the gateway keeps the cookies of each client session, since
// WAP 1.x phones often keep none. The Set-Cookie headers of content-server
// responses are parsed into the session's list (newest first) and every later
// request of that client to a matching host and path gets a Cookie header.
// Cookies with an expiry are also kept in the subscriber's cookie file
// (cookie_files.h). Callers are the WAP workers (method invocation) and the
// inactivity thread (freeing a removed session's list). Every function that
// takes a session is called by a holder of it, with no table lock held: it
// reads the session's MSISDN under its bucket lock first, then takes
// WSPSessionWideLock, which guards every cookie list and cookie file; under it
// only the log lock is taken.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/identity/client_sessions.h"
#include "gateway/identity/cookie_files.h"
#include "gateway/identity/session_settings.h"

// Limits of a cookie taken from a Set-Cookie header or a cookie file.
inline constexpr size_t kCookieNameMax = 249;
inline constexpr size_t kCookieValueMax = 1023;
inline constexpr size_t kCookiePathMax = 249;
inline constexpr size_t kCookieDomainMax = 249;
inline constexpr size_t kCookieNameSize = kCookieNameMax + 1;    // ParseCookiePair's name output
inline constexpr size_t kCookieValueSize = kCookieValueMax + 1;  // ParseCookiePair's value output
// Expiry of a date that 32-bit time cannot hold: never expires.
inline constexpr uint32_t kCookieNeverExpires = 0xFFFFFFFFu;
// Bounds of one session's cookies: a domain keeps at most its newest
// kCookiesPerDomainMax, the session at most kCookiesMax, whose cookie-file
// lines (CookieFileLineSize) add up to at most kCookieBytesMax, so the file
// always reads back whole and a rewrite costs at most that much.
inline constexpr size_t kCookiesPerDomainMax = 50;
inline constexpr size_t kCookiesMax = 3000;
inline constexpr size_t kCookieBytesMax = kCookieFileReadMax;

// Stores every cookie of one Set-Cookie value (the text after the colon),
// each followed by its own attributes, for a request to host and path (the
// request URL's). Path: the given one when the request path begins with it,
// else the request path up to its last '/' or '\'. Domain: the given one when
// it matches host (one with a leading dot but no further dot counts as not
// given), else host. An expires date in the past removes the stored cookie of
// that path, domain and name. Nothing while EnableCookies is off.
void WSPParseSetCookie(WSPSession* session, const char* value, const char* host, const char* path);

// Appends to output (a NUL-terminated text in a block of size bytes) one line
// "Cookie: a=1; b=2\r\n" with every cookie whose path begins the request path
// (any case) and whose domain matches host; nothing when none matches or
// EnableCookies is off. A cookie that does not fit whole, with the line's
// CR LF, is left out; output never grows past size - 1 characters.
void WSPBuildCookieHeader(WSPSession* session, const char* host, const char* path, char* output, size_t size);

// Adds or replaces the cookie of key (path, domain, name), any case; a
// changed persistent cookie rewrites the cookie file unless loading is 1
// (only while the file itself is read: the cookie then goes after the ones
// read before it, keeping the file's order). An expiry earlier than now, an
// empty name, path or domain, or a persistent cookie on a session without
// MSISDN stores nothing. With PersistentCookiesAsSession on the expiry becomes
// 0. Past a bound, the domain's oldest cookie goes; past the session's totals,
// the oldest cookie of the domain holding the most bytes (the cookie's own on
// a tie), so one site never pushes out another's smaller share.
void WSPAddCookie(WSPSession* session, const char* name, const char* value, const char* path,
                  const char* domain, uint32_t expiry, int loading);

// Frees every entry of the list that starts at first; first is empty after.
void WSPFreeCookies(std::unique_ptr<CookieEntry>& first);

// 1 when domain and host are equal (any case), or when domain begins with
// '.', host is longer and ends with it (any case); else 0.
int CookieDomainMatch(const char* domain, const char* host);

// Splits the item at text: the name runs to the first character up to 32,
// '=' or ';' (kCookieNameMax characters kept, into kCookieNameSize bytes); after
// blanks, an '=' starts the value, which runs to the first ';' outside quotes
// (kCookieValueMax characters kept, into kCookieValueSize bytes); without '='
// the value is empty. Quote characters stay in the value.
void ParseCookiePair(const char* text, char* name, char* value);

// True when name is an attribute of a Set-Cookie value rather than a cookie:
// it begins with '$' or is path, expires, domain, comment, secure, version,
// max-age, httponly or samesite (any case).
bool IsCookieAttributeName(std::string_view name);

// 1 when the name of the item at text is such an attribute name.
int IsReservedCookieName(const char* text);

// The start of the item after the one at text: past the next ';' outside
// quotes and the characters up to 32 after it; the end of text without one.
const char* NextCookiePair(const char* text);

// Expiry of a cookie date, read as day, month name, year (two digits: below 80
// is 20xx, else 19xx), hour, minute and second in UTC (the zone is not read):
// 0 for a date before 1980 or before now, kCookieNeverExpires for one after
// 2038-01-19 03:14:07, else its seconds since 1970.
uint32_t ParseCookieDate(const char* text);

// The current time in seconds since 1970 (the local clock, so tests can set
// it), held in 32 bits without wrapping.
uint32_t CookieNow();

namespace cookie_detail {

// What one cookie operation knows about its session, taken once before
// WSPSessionWideLock: the MSISDN, whether the cookie file may be used for it
// (the MSISDN is a real subscriber's and fits a file name) and the settings
// and time of the operation.
struct CookieOwner {
  WSPSession* session = nullptr;
  std::string msisdn;
  bool file_allowed = false;
  std::shared_ptr<const SessionSettings> settings;
  uint32_t now = 0;
};

// Takes the snapshot; called with no table lock held.
CookieOwner OwnerOf(WSPSession* session);

// The operations behind the interface, on a snapshot (they take
// WSPSessionWideLock themselves, which the same thread may already hold).
void AddCookie(const CookieOwner& owner, const std::string& name, const std::string& value,
               const std::string& path, const std::string& domain, uint32_t expiry, int loading);
void LoadCookieFile(const CookieOwner& owner);
void WriteCookieFile(const CookieOwner& owner);

// Seconds since 1970 of a cookie date as written (no 32-bit limit); a year
// before 1980 gives -1.
int64_t CookieDateSeconds(const char* text);

// ParseCookieDate's answer for those seconds at time now.
uint32_t CookieExpiry(int64_t seconds, uint32_t now);

}  // namespace cookie_detail
