// Client session table: 256 buckets of sessions, each with its own lock and
// an index of its sessions by address, and the session-wide lock. Callers are the WAP stack's workers, the HTTP proxy's
// connection threads, the RADIUS workers (stale marking through the
// directory) and the session threads. The subscriber directory is asked before
// any table lock is taken; the "CONNECT" and debug lines of a new session are
// written under its bucket lock. The table and its locks are never destroyed.
#include "gateway/identity/client_sessions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "gateway/core/address_index.h"
#include "gateway/core/logs.h"
#include "gateway/core/stats.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/ipv4.h"
#include "platform/no_destroy.h"

// Guards the fields the header assigns to it. In this file it is taken either alone or while a
// bucket lock is already held, never the other way round.
plat::ReentrantCritSec WSPSessionWideLock;

namespace {

// The key of the bucket index is the address alone. Sessions of one address on different ports
// therefore share a chain, and the port has to be compared separately, as Matches does.
uint32_t SessionAddress(const WSPSession& s) { return s.ClientAddress.sin_addr.s_addr; }

// A bucket's sessions are indexed by address: the sessions of one address
// (every port, stale ones too) share a chain, newest first.
struct Bucket {
  plat::CritSec lock;
  AddressIndex<WSPSession, SessionAddress> index;
};

struct Table {
  std::array<Bucket, kWSPSessionBuckets> buckets;
  // Read by CheckAllowedIPAddress while a bucket lock may be held. That is allowed because the
  // bucket lock always comes before WSPSessionWideLock.
  std::vector<AllowedIPAddressEntry> allowed;  // under WSPSessionWideLock
};

plat::NoDestroy<Table> table;

constexpr uint32_t kSessionIdFactor = 1345;
constexpr uint32_t kSessionIdIncrement = 9876543;
// Linear congruential state. Unsigned 32-bit arithmetic wraps, which gives the mod 2^32. For
// example, a state of 1 steps to 1 * 1345 + 9876543 = 9877888.
std::atomic<uint32_t> session_id_state{0};
std::once_flag session_id_seeded;

// A session's address and port never change after creation. So BucketOf(const WSPSession&) always
// finds the same bucket the session was inserted into, and release and marking can reach its lock
// from the session pointer alone.
Bucket& BucketOf(uint32_t address, uint16_t port) { return table.value.buckets[WSPAddressHash(address, port)]; }

Bucket& BucketOf(const WSPSession& s) { return BucketOf(s.ClientAddress.sin_addr.s_addr, s.ClientAddress.sin_port); }

// Stale sessions never match. Marking a session stale therefore hides it from WSPFindSession and
// WSPAllocSessionHandle without unlinking it while holders still use it.
bool Matches(const WSPSession& s, uint32_t address, uint16_t port) {
  return !s.Stale && s.ClientAddress.sin_addr.s_addr == address && s.ClientAddress.sin_port == port;
}

// Stores the directory's answer in the session (under its bucket lock).
void FillSubscriber(WSPSession& s, const SubscriberInfo& info, bool found) {
  // substr with a count larger than the string takes the whole string. Short values are stored
  // unchanged, and longer ones are cut to the limit.
  s.MSISDN = info.MSISDN.substr(0, kWSPMSISDNMax);
  s.UserAccount = info.UserName.substr(0, kWSPUserAccountMax);
  s.SgsnMccMnc = info.SgsnMccMnc.substr(0, kWSP3GPPValueMax);
  s.SgsnAddress = info.SgsnAddress.substr(0, kWSP3GPPValueMax);
  s.RatType = info.RatType.substr(0, kWSP3GPPValueMax);
  s.Imsi = info.Imsi.substr(0, kWSP3GPPValueMax);
  // An answer without HHE text keeps whatever text the session already had.
  if (!info.HHEText.empty()) s.HHEText = info.HHEText;
  // An MSISDN that arrives while the directory reported no find (a return other than 1) is flagged
  // as fake.
  s.MSISDNIsFake = (!found && !info.MSISDN.empty()) ? 1 : 0;
}

// Fills a session that knew nobody with the directory's answer. Cookies
// gathered while nobody was known for the address may be another
// subscriber's: once someone is known, the session goes on without them.
// Called under the session's bucket lock; takes WSPSessionWideLock.
void FillEmptySession(WSPSession& s, const SubscriberInfo& info, bool found) {
  FillSubscriber(s, info, found);
  // While still nobody is known, the cookies are kept and the session-wide lock is not taken at
  // all.
  if (s.MSISDN.empty() && s.UserAccount.empty()) return;
  plat::CritSecLock wide(WSPSessionWideLock);
  s.Cookies.reset();
}

void CopyBounded(const std::string& stored, char* out, size_t size) {
  if (!out || size == 0) return;
  // Leaves room for the terminator. For example, stored "abcdef" with size 4 gives "abc".
  const size_t n = std::min(stored.size(), size - 1);
  memcpy(out, stored.data(), n);
  out[n] = '\0';
}

void SetHeader(WSPSession* s, std::string WSPSession::*field, const char* text) {
  if (!s) return;
  plat::CritSecLock lock(WSPSessionWideLock);
  // If copying runs out of memory, the field is cleared, so the header counts as absent.
  try {
    s->*field = text ? text : "";
  } catch (const std::bad_alloc&) {
    (s->*field).clear();
  }
}

void GetHeader(WSPSession* s, const std::string WSPSession::*field, char* out, size_t size) {
  // The output is emptied before the null check, so a caller with a buffer always gets a
  // terminated string.
  if (out && size) out[0] = '\0';
  if (!s) return;
  plat::CritSecLock lock(WSPSessionWideLock);
  CopyBounded(s->*field, out, size);
}

}  // namespace

CookieEntry::~CookieEntry() {
  while (next) next = std::move(next->next);
}

WSPSession::~WSPSession() {
  while (next) next = std::move(next->next);
}

WSPSessionHandle::WSPSessionHandle(WSPSessionHandle&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)) {}

WSPSessionHandle& WSPSessionHandle::operator=(WSPSessionHandle&& other) noexcept {
  // Without this guard, a self-move would release the use and then take back a null pointer.
  if (this != &other) {
    reset();
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

void WSPSessionHandle::reset() {
  // The pointer is cleared before release. A second reset or the destructor then finds nothing, so
  // each use is released exactly once.
  if (WSPSession* s = std::exchange(session_, nullptr)) wsp_detail::ReleaseSession(s);
}

uint32_t WSPAddressHash(uint32_t address, uint16_t port) {
  const auto* a = reinterpret_cast<const unsigned char*>(&address);
  const auto* p = reinterpret_cast<const unsigned char*>(&port);
  return (static_cast<uint32_t>(p[0]) + p[1] + a[0] + a[1] + a[2] + a[3]) % kWSPSessionBuckets;
}

uint32_t WSPAddressHash(const sockaddr_in& address) {
  return WSPAddressHash(address.sin_addr.s_addr, address.sin_port);
}

uint32_t WSPNewSessionId() {
  // The first caller seeds the state from the millisecond clock. call_once makes every other
  // caller wait for that seed.
  std::call_once(session_id_seeded, [] { session_id_state.store(plat::TickMs()); });
  uint32_t old = session_id_state.load();
  uint32_t next;
  do {
    next = old * kSessionIdFactor + kSessionIdIncrement;
  } while (!session_id_state.compare_exchange_weak(old, next));
  return next;
}

WSPSessionHandle WSPAllocSessionHandle(uint32_t address, uint16_t port) {
  const std::string address_text = plat::IPv4Text(address);
  SubscriberInfo info;
  // The directory is asked before any table lock is taken, which keeps the lock order the header
  // lays down.
  const bool found = RadiusGetSubscriberInfo(address_text.c_str(), info) == 1;

  // Made before the lock is taken, so running out of memory changes nothing.
  std::unique_ptr<WSPSession> fresh;
  try {
    // If a session is found instead, fresh is freed when the function returns, after the bucket
    // lock has been left.
    fresh = std::make_unique<WSPSession>();
  } catch (const std::bad_alloc&) {
    return {};
  }

  WSPSession* session = nullptr;
  {
    Bucket& bucket = BucketOf(address, port);
    plat::CritSecLock lock(bucket.lock);
    // The chain holds every session of the address, including other ports and stale ones. The loop
    // stops as soon as a session is chosen.
    for (WSPSession* s = bucket.index.Chain(address); s && !session; s = s->next.get()) {
      if (!Matches(*s, address, port)) continue;
      // Two empty MSISDNs compare equal. A session that knew nobody is reused as it is when the
      // directory still knows nobody, and its cookies stay.
      if (plat::EqualsNoCase(s->MSISDN, info.MSISDN)) {
        session = s;  // reused as it is
      } else if (s->MSISDN.empty()) {
        FillEmptySession(*s, info, found);
        session = s;
      } else {
        // The loop goes on with later sessions of the chain. If none fits, a new session is made
        // below.
        s->Stale = 1;  // the address belongs to another subscriber now
      }
    }
    if (!session) {
      session = fresh.get();
      session->ClientAddress.sin_family = AF_INET;
      session->ClientAddress.sin_port = port;
      session->ClientAddress.sin_addr.s_addr = address;
      session->SessionId = WSPNewSessionId();
      FillSubscriber(*session, info, found);
      bucket.index.Insert(std::move(fresh));
      // Takes WSPSessionWideLock under the bucket lock. A refused session is still inserted and
      // returned, but it is not counted in the statistics.
      if (CheckAllowedIPAddress(address)) {
        const uint32_t active = StatsAddSession();
        DebugLogf("Add connection for %s:%u -- %u active users", address_text.c_str(), ntohs(port), active);
        WriteAccessLog(&session->ClientAddress, session->MSISDN.c_str(), "CONNECT", "", 200, 0, "", "");
      } else {
        char message[kWSPMessageSize];
        // snprintf cuts the text to kWSPMessageSize - 1 characters, so Message stays within
        // kWSPMessageMax.
        snprintf(message, sizeof message, "Error: Connection not allowed from IP Address:  %s.",
                 address_text.c_str());
        session->Rejected = 1;
        session->MessageSet = 1;
        session->Message = message;
        WriteDebugLog(message);
      }
    }
    // Both the found and the new session get their use counted under the bucket lock. The
    // inactivity thread cannot remove them between the lookup and the return.
    session->UseCount++;
    session->LastUse = plat::TickMs();
  }
  return WSPSessionHandle(session);
}

WSPSessionHandle WSPFindSession(uint32_t address, uint16_t port) {
  Bucket& bucket = BucketOf(address, port);
  plat::CritSecLock lock(bucket.lock);
  WSPSession* s = bucket.index.Find(address, [&](const WSPSession& c) { return Matches(c, address, port); });
  if (!s) return {};
  s->UseCount++;
  s->LastUse = plat::TickMs();
  return WSPSessionHandle(s);
}

void WSPReleaseSessionHandle(WSPSessionHandle& handle) { handle.reset(); }

void wsp_detail::ReleaseSession(WSPSession* session) {
  if (!session) return;
  plat::CritSecLock lock(BucketOf(*session).lock);
  session->LastUse = plat::TickMs();
  assert(session->UseCount > 0 && "session released more often than taken");
  // In release builds the assert is gone, and this check alone keeps the count from wrapping below
  // zero.
  if (session->UseCount > 0) session->UseCount--;
}

void WSPMarkSessionsStale(uint32_t address, uint16_t port) {
  auto mark = [&](Bucket& bucket) {
    plat::CritSecLock lock(bucket.lock);
    for (WSPSession* s = bucket.index.Chain(address); s; s = s->next.get()) {
      // Unlike Matches, this ignores the stale flag and, for port 0, the port.
      if (s->ClientAddress.sin_addr.s_addr == address && (port == 0 || s->ClientAddress.sin_port == port))
        s->Stale = 1;
    }
  };
  // Port bytes enter the hash, so sessions of one address on different ports sit in different
  // buckets (11 and 31 in the example above). With port 0 every bucket has to be visited.
  if (port != 0) {
    mark(BucketOf(address, port));
    return;
  }
  for (Bucket& bucket : table.value.buckets) mark(bucket);
}

int WSPGetSubscriberInfo(WSPSession* session, SubscriberInfo& out) {
  out = SubscriberInfo{};
  if (!session) return 0;
  Bucket& bucket = BucketOf(*session);
  bool ask;
  {
    plat::CritSecLock lock(bucket.lock);
    // The flag is read under the lock, but the lock is left before the directory is asked.
    ask = session->MSISDN.empty() && session->UserAccount.empty();
  }
  if (ask) {
    SubscriberInfo info;
    // ClientAddress is fixed at creation, so it is read here without the lock.
    const std::string address_text = plat::IPv4Text(session->ClientAddress.sin_addr.s_addr);
    const bool found = RadiusGetSubscriberInfo(address_text.c_str(), info) == 1;
    plat::CritSecLock lock(bucket.lock);
    // Rechecked after relocking, because another thread may have filled the session while the
    // directory was being asked. Its answer is not overwritten.
    if (session->MSISDN.empty() && session->UserAccount.empty()) FillEmptySession(*session, info, found);
  }
  plat::CritSecLock lock(bucket.lock);
  out.MSISDN = session->MSISDN;
  out.UserName = session->UserAccount;
  out.SgsnMccMnc = session->SgsnMccMnc;
  out.SgsnAddress = session->SgsnAddress;
  out.RatType = session->RatType;
  out.Imsi = session->Imsi;
  out.HHEText = session->HHEText.substr(0, kWSPHHETextOutMax);
  return (!out.MSISDN.empty() || !out.UserName.empty()) ? 1 : 0;
}

int WSPIsFakeMSISDN(WSPSession* session) {
  if (!session) return 0;
  plat::CritSecLock lock(BucketOf(*session).lock);
  return session->MSISDNIsFake;
}

void WSPSetAllowedIPAddressTable(std::vector<AllowedIPAddressEntry> entries) {
  plat::CritSecLock lock(WSPSessionWideLock);
  table.value.allowed = std::move(entries);
}

void WSPFreeAllowedIPAddressTable() {
  std::vector<AllowedIPAddressEntry> old;
  plat::CritSecLock lock(WSPSessionWideLock);
  // The old list is moved into a local declared before the lock. The lock is left first and the
  // entries are freed afterwards.
  old.swap(table.value.allowed);
}

int CheckAllowedIPAddress(uint32_t address) {
  plat::CritSecLock lock(WSPSessionWideLock);
  if (table.value.allowed.empty()) return 1;
  for (const AllowedIPAddressEntry& e : table.value.allowed)
    if ((address & e.mask) == (e.address & e.mask)) return 1;
  return 0;
}

uint32_t WSPGetSessionId(WSPSession* session) { return session ? session->SessionId : 0; }

void WSPSetAccept(WSPSession* s, const char* text) { SetHeader(s, &WSPSession::Accept, text); }
void WSPGetAccept(WSPSession* s, char* out, size_t size) { GetHeader(s, &WSPSession::Accept, out, size); }
void WSPSetAcceptCharset(WSPSession* s, const char* text) { SetHeader(s, &WSPSession::AcceptCharset, text); }
void WSPGetAcceptCharset(WSPSession* s, char* out, size_t size) {
  GetHeader(s, &WSPSession::AcceptCharset, out, size);
}
void WSPSetAcceptLanguage(WSPSession* s, const char* text) { SetHeader(s, &WSPSession::AcceptLanguage, text); }
void WSPGetAcceptLanguage(WSPSession* s, char* out, size_t size) {
  GetHeader(s, &WSPSession::AcceptLanguage, out, size);
}
void WSPSetUserAgent(WSPSession* s, const char* text) { SetHeader(s, &WSPSession::UserAgent, text); }
void WSPGetUserAgent(WSPSession* s, char* out, size_t size) { GetHeader(s, &WSPSession::UserAgent, out, size); }
void WSPSetProfile(WSPSession* s, const char* text) { SetHeader(s, &WSPSession::Profile, text); }
void WSPGetProfile(WSPSession* s, char* out, size_t size) { GetHeader(s, &WSPSession::Profile, out, size); }
void WSPSetOtherHeaders(WSPSession* s, const char* text) { SetHeader(s, &WSPSession::OtherHeaders, text); }
void WSPGetOtherHeaders(WSPSession* s, char* out, size_t size) {
  GetHeader(s, &WSPSession::OtherHeaders, out, size);
}
void WSPSetProxyAuthorization(WSPSession* s, const char* text) {
  SetHeader(s, &WSPSession::ProxyAuthorization, text);
}
void WSPGetProxyAuthorization(WSPSession* s, char* out, size_t size) {
  GetHeader(s, &WSPSession::ProxyAuthorization, out, size);
}

void WSPSetEncodingVersion(WSPSession* s, uint8_t level) {
  if (!s) return;
  plat::CritSecLock lock(WSPSessionWideLock);
  s->EncodingVersion = level;
}

uint8_t WSPGetEncodingVersion(WSPSession* s) {
  if (!s) return 0;
  plat::CritSecLock lock(WSPSessionWideLock);
  return s->EncodingVersion;
}

void WSPSetMaxMessageSize(WSPSession* s, uint32_t bytes) {
  if (!s) return;
  plat::CritSecLock lock(WSPSessionWideLock);
  s->MaxMessageSize = bytes;
}

uint32_t WSPGetMaxMessageSize(WSPSession* s) {
  if (!s) return 0;
  plat::CritSecLock lock(WSPSessionWideLock);
  return s->MaxMessageSize;
}

void WSPSetUserAccount(WSPSession* s, const char* user) {
  if (!s) return;
  // The copy is built before the lock, so only the assignment runs under it.
  const std::string value = std::string(user ? user : "").substr(0, kWSPUserAccountMax);
  plat::CritSecLock lock(BucketOf(*s).lock);
  s->UserAccount = value;
}

void WSPSetRejectMessage(WSPSession* s, const char* text) {
  if (!s) return;
  const std::string value = std::string(text ? text : "").substr(0, kWSPMessageMax);
  plat::CritSecLock lock(WSPSessionWideLock);
  s->Message = value;
  s->MessageSet = 1;
}

int WSPGetRejectMessage(WSPSession* s, char* out) {
  if (out) out[0] = '\0';
  if (!s) return 0;
  plat::CritSecLock lock(WSPSessionWideLock);
  if (!s->Rejected && !s->MessageSet) return 0;
  // The caller's buffer must hold kWSPMessageSize bytes, because the size is not passed in.
  CopyBounded(s->Message, out, kWSPMessageSize);
  return 1;
}

int WSPBeginPush(WSPSession* s) {
  if (!s) return 0;
  plat::CritSecLock lock(WSPSessionWideLock);
  // Only one push per session at a time. A second WSPBeginPush fails until WSPEndPush.
  if (s->PushInProgress != 0) return 0;
  s->PushInProgress = 1;
  return 1;
}

void WSPEndPush(WSPSession* s) {
  if (!s) return;
  plat::CritSecLock lock(WSPSessionWideLock);
  if (s->PushInProgress != 0) s->PushInProgress--;
}

std::string WSPUserAgentValue(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return {};
  // Only spaces are skipped. For example, "User-Agent:  Foo" gives "Foo".
  const size_t start = line.find_first_not_of(' ', colon + 1);
  return start == std::string::npos ? std::string() : line.substr(start);
}

void WSPWriteAccessLog(WSPSession* s, const char* method, const char* url, uint32_t status, uint32_t bytes,
                       const char* referer, const char* user_agent, const char* error_text) {
  if (!s) return;
  std::string user;
  {
    plat::CritSecLock lock(BucketOf(*s).lock);
    // The user is copied under the bucket lock, so the log write below runs without it.
    user = s->MSISDN.empty() ? s->UserAccount : s->MSISDN;
  }
  std::string agent;
  if (user_agent && *user_agent) {
    agent = user_agent;
  } else {
    plat::CritSecLock lock(WSPSessionWideLock);
    agent = WSPUserAgentValue(s->UserAgent);
  }
  WriteAccessLog(&s->ClientAddress, user.c_str(), method, url, status, bytes, referer, agent.c_str());
  if (error_text && *error_text)
    WriteErrorLog(&s->ClientAddress, user.c_str(), method, url, agent.c_str(), error_text);
}

// Any number is folded into 0..255, so an out-of-range bucket cannot index past the table.
WSPSessionBucketLock::WSPSessionBucketLock(uint32_t bucket) : bucket_(bucket % kWSPSessionBuckets), owns_(true) {
  table.value.buckets[bucket_].lock.Enter();
}

WSPSessionBucketLock::WSPSessionBucketLock(uint32_t bucket, std::try_to_lock_t)
    : bucket_(bucket % kWSPSessionBuckets), owns_(table.value.buckets[bucket_].lock.TryEnterFor(0)) {}

WSPSessionBucketLock::~WSPSessionBucketLock() {
  // Only a lock that was actually entered is left; a failed try holds nothing.
  if (owns_) table.value.buckets[bucket_].lock.Leave();
}

std::vector<WSPSession*> WSPSessionBucketLock::Sessions() const {
  std::vector<WSPSession*> out;
  table.value.buckets[bucket_].index.ForEach([&](WSPSession& s) { out.push_back(&s); });
  return out;
}

WSPSession* WSPSessionBucketLock::FindFirst(const std::function<bool(const WSPSession&)>& match) const {
  return table.value.buckets[bucket_].index.FindFirst(match);
}

std::unique_ptr<WSPSession> WSPSessionBucketLock::Unlink(WSPSession* session) {
  return table.value.buckets[bucket_].index.Unlink(session);
}

void WSPInitSessionTable() {
  // Buckets are emptied one at a time, each under its own lock.
  for (Bucket& bucket : table.value.buckets) {
    std::vector<std::unique_ptr<WSPSession>> old;  // freed after the lock is left
    plat::CritSecLock lock(bucket.lock);
    old = bucket.index.TakeAll();
  }
  // Also clears the allowed-address list, so afterwards every client is allowed again.
  WSPFreeAllowedIPAddressTable();
}
