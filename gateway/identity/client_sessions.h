// Client session table WSPSessionTable: one WSPSession per client, keyed by
// IPv4 address and port (the UDP source port of a connection-oriented WSP
// client; 0 for connectionless WSP and HTTP proxy clients). The WAP stack and
// the HTTP proxy take a session per request through a WSPSessionHandle; the
// subscriber directory marks sessions stale; the inactivity thread removes
// sessions that nobody holds.
// Locks: one per bucket (use count, link, last use, stale flag, subscriber
// fields) and the session-wide lock WSPSessionWideLock (cookies, push flags,
// allowed-address list, stored Connect headers and messages). Order: a
// directory bucket lock may be held when a session bucket lock is taken, a
// session bucket lock when the session-wide lock is taken; the statistics and
// log locks are innermost. No table lock is held while the directory is asked.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/identity/subscriber_directory.h"
#include "platform/crit_sec.h"

inline constexpr uint32_t kWSPSessionBuckets = 256;
inline constexpr size_t kWSPMessageSize = 80;  // bytes of a message output
inline constexpr size_t kWSPMessageMax = kWSPMessageSize - 1;
inline constexpr size_t kWSPMSISDNMax = 49;
inline constexpr size_t kWSPUserAccountMax = 49;
inline constexpr size_t kWSP3GPPValueMax = 20;
inline constexpr size_t kWSPHHETextOutMax = 1023;  // HHE text handed out (1,024-byte output)

// One cookie kept for a client (the cookie store fills and reads the list
// under WSPSessionWideLock).
struct CookieEntry {
  std::string name;
  std::string value;  // empty = none
  std::string path;
  std::string domain;
  uint32_t expiry = 0;  // seconds since 1970; 0 = session cookie
  std::unique_ptr<CookieEntry> next;

  CookieEntry() = default;
  CookieEntry(const CookieEntry&) = delete;
  CookieEntry& operator=(const CookieEntry&) = delete;
  ~CookieEntry();  // frees the rest of the list without recursion
};

struct WSPSession {
  // Guarded by the bucket lock.
  uint32_t UseCount = 0;     // holders; a session with holders is never removed
  sockaddr_in ClientAddress{};  // family AF_INET, port and address in network byte order; fixed at creation
  uint32_t LastUse = 0;      // TickMs() of creation, last find, last release
  uint32_t Stale = 0;        // 1 = never found again; removed once unheld
  // Guarded by WSPSessionWideLock (written under the bucket lock alone at creation).
  uint8_t Rejected = 0;      // refused by the allowed-address list when created
  uint8_t MessageSet = 0;
  std::string Message;       // refusal or error text, <= kWSPMessageMax
  uint32_t MaxMessageSize = 0;  // largest client message, bytes; 0 until stored
  uint32_t SessionId = 0;    // fixed at creation
  uint8_t EncodingVersion = 0;
  // Subscriber fields, guarded by the bucket lock.
  std::string MSISDN;        // <= kWSPMSISDNMax; empty while RADIUS has none
  std::string UserAccount;   // <= kWSPUserAccountMax
  std::string SgsnMccMnc;    // <= kWSP3GPPValueMax each
  std::string SgsnAddress;
  std::string RatType;
  std::string Imsi;
  std::string HHEText;       // empty = none
  uint8_t MSISDNIsFake = 0;  // 1 = MSISDN is RadiusFakeMSISDN, not a subscriber's number
  // Stored Connect headers (empty = none), cookies and push flag, guarded by WSPSessionWideLock.
  std::string Accept;
  std::string AcceptCharset;
  std::string AcceptLanguage;
  std::string UserAgent;     // whole line "User-Agent: value"
  std::string Profile;
  std::string OtherHeaders;
  std::string ProxyAuthorization;
  uint8_t CookiesLoaded = 0;
  std::unique_ptr<CookieEntry> Cookies;  // newest first
  uint32_t PushInProgress = 0;
  // Link in its bucket's index, guarded by the bucket lock.
  std::unique_ptr<WSPSession> next;

  WSPSession() = default;
  WSPSession(const WSPSession&) = delete;
  WSPSession& operator=(const WSPSession&) = delete;
  ~WSPSession();  // frees the rest of the chain without recursion
};

// Re-entrant: a settings pass frees and replaces the allowed-address table
// under one hold (WSPFreeAllowedIPAddressTable and WSPSetAllowedIPAddressTable
// take it again), and a cookie added under it writes the subscriber's cookie
// file, which takes it again.
extern plat::ReentrantCritSec WSPSessionWideLock;

// One use of a session: made by WSPAllocSessionHandle or WSPFindSession and
// released exactly once, when the handle is reset or destroyed.
class WSPSessionHandle {
 public:
  WSPSessionHandle() = default;
  WSPSessionHandle(WSPSessionHandle&& other) noexcept;
  WSPSessionHandle& operator=(WSPSessionHandle&& other) noexcept;
  WSPSessionHandle(const WSPSessionHandle&) = delete;
  WSPSessionHandle& operator=(const WSPSessionHandle&) = delete;
  ~WSPSessionHandle() { reset(); }

  WSPSession* get() const { return session_; }
  WSPSession* operator->() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }
  // Releases the use (WSPReleaseSessionHandle); no-op when empty.
  void reset();

 private:
  friend WSPSessionHandle WSPAllocSessionHandle(uint32_t address, uint16_t port);
  friend WSPSessionHandle WSPFindSession(uint32_t address, uint16_t port);
  explicit WSPSessionHandle(WSPSession* session) : session_(session) {}
  WSPSession* session_ = nullptr;
};

// Bucket 0..255 of an address and port: the sum of the two port bytes and the
// four address bytes, mod 256 (also used by the WTP and SAR tables).
uint32_t WSPAddressHash(uint32_t address, uint16_t port);
uint32_t WSPAddressHash(const sockaddr_in& address);

// Addresses are IPv4 in network byte order; ports are in network byte order
// as in sockaddr_in (0 for connectionless WSP and HTTP proxy clients).

// The session of (address, port) with one more use, found or created (a new
// session is counted and logged "CONNECT", or created refused when the
// allowed-address list does not cover the address); empty only when memory
// runs out. Asks the subscriber directory first, with no lock held. A session
// of the key that knew nobody is filled with a newly known subscriber and
// loses the cookies it gathered meanwhile.
WSPSessionHandle WSPAllocSessionHandle(uint32_t address, uint16_t port);

// The live (not stale) session of (address, port) with one more use, or empty.
WSPSessionHandle WSPFindSession(uint32_t address, uint16_t port);

// Releases the handle's use (one use less, fresh last-use time); the handle
// is empty afterwards.
void WSPReleaseSessionHandle(WSPSessionHandle& handle);

// Marks the sessions of (address, port) stale; port 0 reaches every session of
// the address, whatever its port (bucket by bucket, one lock at a time).
void WSPMarkSessionsStale(uint32_t address, uint16_t port);

// Copies the session's subscriber data to out (emptied first). When both its
// MSISDN and user account are empty the directory is asked again first (no
// lock held) and the answer stored; when it names someone, the cookies the
// session gathered while nobody was known are dropped (the session stays).
// Non-zero when MSISDN or user is non-empty; 0 for a null session.
int WSPGetSubscriberInfo(WSPSession* session, SubscriberInfo& out);

// 1 when the session's MSISDN is the fake number of an unknown client.
int WSPIsFakeMSISDN(WSPSession* session);

// Next WSP session id (state x 1345 + 9876543 mod 2^32, seeded once with the
// millisecond clock); safe from any thread.
uint32_t WSPNewSessionId();

// Allowed-address list: entries in network byte order.
struct AllowedIPAddressEntry {
  uint32_t address = 0;
  uint32_t mask = 0;
};

// Replaces the AllowedIPAddressTable under the session-wide lock (the session
// settings thread); an empty list allows every client.
void WSPSetAllowedIPAddressTable(std::vector<AllowedIPAddressEntry> entries);

// 1 when the list is empty or an entry has (address & mask) == (entry & mask).
int CheckAllowedIPAddress(uint32_t address);

// Accessors; each is called by a holder of the session. Header getters empty
// the output and copy at most size - 1 characters; setters store a copy (null
// stores none).
uint32_t WSPGetSessionId(WSPSession* session);  // 0 for null
void WSPSetAccept(WSPSession* session, const char* text);
void WSPGetAccept(WSPSession* session, char* out, size_t size);
void WSPSetAcceptCharset(WSPSession* session, const char* text);
void WSPGetAcceptCharset(WSPSession* session, char* out, size_t size);
void WSPSetAcceptLanguage(WSPSession* session, const char* text);
void WSPGetAcceptLanguage(WSPSession* session, char* out, size_t size);
void WSPSetUserAgent(WSPSession* session, const char* text);
void WSPGetUserAgent(WSPSession* session, char* out, size_t size);
void WSPSetProfile(WSPSession* session, const char* text);
void WSPGetProfile(WSPSession* session, char* out, size_t size);
void WSPSetOtherHeaders(WSPSession* session, const char* text);
void WSPGetOtherHeaders(WSPSession* session, char* out, size_t size);
void WSPSetProxyAuthorization(WSPSession* session, const char* text);
void WSPGetProxyAuthorization(WSPSession* session, char* out, size_t size);
void WSPSetEncodingVersion(WSPSession* session, uint8_t level);
uint8_t WSPGetEncodingVersion(WSPSession* session);
void WSPSetMaxMessageSize(WSPSession* session, uint32_t bytes);
uint32_t WSPGetMaxMessageSize(WSPSession* session);
// Copies at most 49 characters into the user account.
void WSPSetUserAccount(WSPSession* session, const char* user);
// Copies at most 79 characters into the message and sets message set.
void WSPSetRejectMessage(WSPSession* session, const char* text);
// 1 and the message (out of kWSPMessageSize bytes) when the session is
// rejected or has a message; else 0 and an empty text.
int WSPGetRejectMessage(WSPSession* session, char* out);
// 1 when no push was in progress (and now one is), else 0.
int WSPBeginPush(WSPSession* session);
void WSPEndPush(WSPSession* session);

// Writes the request's access-log line (user: the MSISDN, else the user
// account; user agent: the given one when non-empty, else the stored
// User-Agent value) and, with a non-empty error text, an error-log line.
void WSPWriteAccessLog(WSPSession* session, const char* method, const char* url, uint32_t status, uint32_t bytes,
                       const char* referer, const char* user_agent, const char* error_text);

// Value of a stored "User-Agent: value" line: the text after its first ':'
// with leading blanks skipped; empty when there is no ':'.
std::string WSPUserAgentValue(const std::string& line);

// Direct access to one bucket for the inactivity thread: holds the bucket's
// lock (or tries to) for the guard's life.
class WSPSessionBucketLock {
 public:
  explicit WSPSessionBucketLock(uint32_t bucket);
  WSPSessionBucketLock(uint32_t bucket, std::try_to_lock_t);
  ~WSPSessionBucketLock();
  WSPSessionBucketLock(const WSPSessionBucketLock&) = delete;
  WSPSessionBucketLock& operator=(const WSPSessionBucketLock&) = delete;

  bool owns_lock() const { return owns_; }
  // The bucket's sessions (valid while the lock is held).
  std::vector<WSPSession*> Sessions() const;
  // The first session of the bucket that match accepts (valid while the lock
  // is held); null when none does.
  WSPSession* FindFirst(const std::function<bool(const WSPSession&)>& match) const;
  // Takes a session of this bucket out of the table; the caller frees it,
  // best after the lock is left. Null when it is not in the bucket.
  std::unique_ptr<WSPSession> Unlink(WSPSession* session);

 private:
  uint32_t bucket_;
  bool owns_;
};

// Empties the 256 buckets and the allowed-address list (start of the table;
// tests). Only while no session is held.
void WSPInitSessionTable();

// Frees the allowed-address list under the session-wide lock.
void WSPFreeAllowedIPAddressTable();

namespace wsp_detail {
// The release behind WSPSessionHandle: one use less (never below 0; debug
// builds assert that a use is there) and a fresh last-use time.
void ReleaseSession(WSPSession* session);
}  // namespace wsp_detail
