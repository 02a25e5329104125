// Digest nonces: generation and the list of issued pairs. DigestNonceList is a
// recency list (most recently issued or used first) with a hash index on the
// lower-case "nonce:opaque" text, so lookups do not walk the list and expired
// pairs fall off its tail. Both structures change only under DigestNonceLock.
#include "gateway/proxy/digest_nonce.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <string>
#include <unordered_map>

#include "gateway/core/version.h"
#include "gateway/proxy/proxy_auth.h"
#include "platform/clock.h"
#include "platform/no_destroy.h"
#include "platform/random.h"

plat::CritSec DigestNonceLock;
plat::CritSec DigestRandomLock;

namespace {

// Kernel random bytes mixed into each hashed text.
constexpr size_t kRandomBytes = 16;

uint32_t random_state = 0;  // guarded by DigestRandomLock
bool random_seeded = false;

struct NonceEntry {
  std::string key;  // lower-case "nonce:opaque"
  uint32_t count = 0;
  uint32_t time = 0;
  std::string authority;  // lower case; "" while unbound
};

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Guarded by DigestNonceLock; never destroyed (threads may outlive the stop wait).
struct NonceList {
  std::list<NonceEntry> entries;  // most recent issue or use first
  std::unordered_map<std::string, std::list<NonceEntry>::iterator> index;
};
plat::NoDestroy<NonceList> nonces;
std::list<NonceEntry>& nonce_list = nonces.value.entries;
std::unordered_map<std::string, std::list<NonceEntry>::iterator>& nonce_index = nonces.value.index;

std::atomic<uint32_t (*)()> nonce_clock{nullptr};

uint32_t Now() {
  uint32_t (*clock)() = nonce_clock.load();
  return clock ? clock() : plat::TickMs();
}

bool Expired(const NonceEntry& e, uint32_t now) { return now - e.time > kDigestNonceLifeMs; }

// Drops expired pairs from the tail (the list is ordered by time of use).
void DropExpired(uint32_t now) {
  while (!nonce_list.empty() && Expired(nonce_list.back(), now)) {
    nonce_index.erase(nonce_list.back().key);
    nonce_list.pop_back();
  }
}

// The index key of a pair; false when its text would exceed the limit.
bool Key(const char* nonce, const char* opaque, std::string& key) {
  if (!nonce || !opaque) return false;
  key = std::string(nonce) + ":" + opaque;
  if (key.size() > kDigestNonceTextMax) return false;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return true;
}

// The remembered, unexpired pair whose stored count count exceeds; null when
// there is none. Holds DigestNonceLock (caller).
std::list<NonceEntry>::iterator* Find(const std::string& key, uint32_t count, uint32_t now) {
  DropExpired(now);
  auto it = nonce_index.find(key);
  if (it == nonce_index.end()) return nullptr;
  if (count == 0 || count <= it->second->count) return nullptr;
  return &it->second;
}

// The hex digest of a text holding the clock, the generator and random bytes.
std::string HashedMaterial() {
  unsigned char random[kRandomBytes] = {};
  plat::RandomBytes(random, sizeof random);  // on failure the clock and generator remain
  char text[256];
  int n = std::snprintf(text, sizeof text, "%08X:%08x:%08X:%s:", plat::TickMs(), DigestRandom(), plat::TickMs(),
                        VersionBanner);
  for (unsigned char b : random) n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02x", b);
  char hex[33];
  MD5Hex(text, hex);
  return hex;
}

}  // namespace

uint32_t DigestRandom() {
  plat::CritSecLock guard(DigestRandomLock);
  if (!random_seeded) {
    random_state = plat::TickMs();
    random_seeded = true;
  }
  random_state = random_state * 1345u + 9876543u;
  return random_state;
}

void DigestNewNonce(char nonce[kDigestNonceLength + 1], char opaque[kDigestOpaqueLength + 1]) {
  const std::string h1 = HashedMaterial();
  const std::string h2 = HashedMaterial();
  const std::string n = h1 + h2[27] + h2[29];
  n.copy(nonce, kDigestNonceLength);
  nonce[kDigestNonceLength] = '\0';
  h2.copy(opaque, kDigestOpaqueLength);
  opaque[kDigestOpaqueLength] = '\0';
}

void DigestNonceAdd(const char* nonce, const char* opaque, std::string_view authority) {
  std::string key;
  if (!Key(nonce, opaque, key)) return;
  plat::CritSecLock guard(DigestNonceLock);
  const uint32_t now = Now();
  DropExpired(now);
  auto old = nonce_index.find(key);
  if (old != nonce_index.end()) {
    nonce_list.erase(old->second);
    nonce_index.erase(old);
  }
  while (nonce_list.size() >= kDigestNonceListMax) {
    nonce_index.erase(nonce_list.back().key);
    nonce_list.pop_back();
  }
  nonce_list.push_front(NonceEntry{key, 0, now, LowerCase(authority)});
  nonce_index[key] = nonce_list.begin();
}

int DigestNonceCheck(const char* nonce, const char* opaque, uint32_t count) {
  std::string key;
  if (!Key(nonce, opaque, key)) return 0;
  plat::CritSecLock guard(DigestNonceLock);
  return Find(key, count, Now()) ? 1 : 0;
}

int DigestNonceCommit(const char* nonce, const char* opaque, uint32_t count, const std::string_view* authority) {
  std::string key;
  if (!Key(nonce, opaque, key)) return 0;
  plat::CritSecLock guard(DigestNonceLock);
  const uint32_t now = Now();
  auto* found = Find(key, count, now);
  if (!found) return 0;
  auto entry = *found;
  if (authority) {
    const std::string named = LowerCase(*authority);
    if (entry->authority.empty()) {
      entry->authority = named;
    } else if (entry->authority != named) {
      return 0;
    }
  }
  entry->count = count;
  entry->time = now;
  nonce_list.splice(nonce_list.begin(), nonce_list, entry);
  return 1;
}

size_t DigestNonceCount() {
  plat::CritSecLock guard(DigestNonceLock);
  return nonce_list.size();
}

void ClearDigestNoncesForTest() {
  plat::CritSecLock guard(DigestNonceLock);
  nonce_list.clear();
  nonce_index.clear();
}

void SetDigestNonceClockForTest(uint32_t (*clock)()) { nonce_clock.store(clock); }
