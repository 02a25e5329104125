// Nonces of the proxy's Digest authentication. DigestNewNonce makes a nonce
// (34 lower-case hex characters) and an opaque value (24) from the kernel's
// random bytes mixed with the clock, the DigestRandom sequence and the
// version banner; DigestNonceList remembers each issued pair with the last
// nonce count accepted for it. A pair lives 5 minutes after its issue or its
// last accepted use; a count is accepted only when it exceeds the stored one,
// and is stored only once the response has been verified (DigestNonceCommit),
// so a wrong answer can neither burn nor refresh a nonce. A pair may be bound
// to the authority (host and port) of a request target: an answer whose uri
// is a path leaves the authority implicit, so it counts only for the pair's
// authority. The list holds at
// most kDigestNonceListMax pairs, the least recently used dropped first.
// Called by connection threads. DigestNonceLock guards the list and
// DigestRandomLock the generator state; neither is held with another lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crit_sec.h"

inline constexpr size_t kDigestNonceLength = 34;
inline constexpr size_t kDigestOpaqueLength = 24;
// Characters of a remembered "nonce:opaque" text at most.
inline constexpr size_t kDigestNonceTextMax = 99;
// A pair unused for longer than this is forgotten, ms.
inline constexpr uint32_t kDigestNonceLifeMs = 300000;
// Pairs remembered at most.
inline constexpr size_t kDigestNonceListMax = 100000;

extern plat::CritSec DigestNonceLock;
extern plat::CritSec DigestRandomLock;

// The next value of the generator: state x 1,345 + 9,876,543 (mod 2^32),
// the state seeded with the millisecond clock at the first call.
uint32_t DigestRandom();

// A fresh nonce (kDigestNonceLength characters and a NUL) and opaque value
// (kDigestOpaqueLength characters and a NUL), lower-case hex.
void DigestNewNonce(char nonce[kDigestNonceLength + 1], char opaque[kDigestOpaqueLength + 1]);

// Remembers the pair with count 0 and the current time, after dropping the
// expired pairs (and the least recently used one when the list is full).
// authority (any case; "" for none) binds the pair: the challenged request's.
void DigestNonceAdd(const char* nonce, const char* opaque, std::string_view authority = {});

// 1 when the pair (any case) is remembered, not expired, and count exceeds
// its stored count (a count of 0 never does); else 0. Expired pairs met are
// dropped. Nothing else changes.
int DigestNonceCheck(const char* nonce, const char* opaque, uint32_t count);

// As DigestNonceCheck, and on success stores count and the current time as
// the pair's last accepted use; 0 when the pair is gone or another request
// has meanwhile used a count at least as high. authority, when given, is the
// authority an answer's path-form uri leaves implicit: a pair bound to
// another gives 0, an unbound pair becomes bound to it.
int DigestNonceCommit(const char* nonce, const char* opaque, uint32_t count, const std::string_view* authority = nullptr);

// Pairs remembered now (tests).
size_t DigestNonceCount();

// Test seams: forgets every pair; replaces the millisecond clock of the list
// (null restores plat::TickMs).
void ClearDigestNoncesForTest();
void SetDigestNonceClockForTest(uint32_t (*clock)());
