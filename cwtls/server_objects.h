// The server-side objects behind the opaque handles of cwtls.h: keys and
// certificates, identities and their pouch, sessions and the layer's own
// session cache, the temporary key store and the support object that ties
// them together. Shared by the handshake and the manager; each object says
// which lock guards what.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "cwtls/cwtls.h"
#include "cwtls/secret_bytes.h"

namespace cwtls {

using Clock = std::chrono::steady_clock;

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SharedPkey = std::shared_ptr<EVP_PKEY>;

struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Wraps an RSA key the caller made or loaded; null unless it is RSA with a
// private part. The object takes its own reference to pkey.
CWTLS_PrivateKey *private_key_from(EVP_PKEY *pkey);
// A certificate from its X.509 DER; null unless it parses and holds an RSA key.
CWTLS_Certificate *certificate_from_der(std::span<const uint8_t> der);

// A temporary DH key pair on a fixed group.
struct DhKey {
  BnPtr p, g, x, y;
  size_t bits = 0;
};

// A temporary key the handshake borrows; the store may replace its own copy
// meanwhile, the borrowed one stays valid.
struct TmpRsa {
  SharedPkey key;
};

}  // namespace cwtls

struct CWTLS_PrivateKey {
  cwtls::SharedPkey pkey;
};

struct CWTLS_Certificate {
  std::vector<uint8_t> der;
  cwtls::SharedPkey public_key;
};

// Immutable once made: shared by every handshake that uses it.
struct CWTLS_Identity {
  cwtls::SharedPkey key;
  std::vector<uint8_t> certificate_der;
  // The same bytes, shared by every session made with this identity.
  std::shared_ptr<const std::vector<uint8_t>> certificate;
  int modulus_bits = 0;
};

struct CWTLS_IdentityPouch {
  std::mutex mu;
  std::vector<std::shared_ptr<const CWTLS_Identity>> identities;
  std::shared_ptr<const CWTLS_Identity> first();
};

// A resumable session: what a later abbreviated handshake needs.
struct CWTLS_Session {
  std::vector<uint8_t> id;
  cwtls::SecretBytes master_secret;
  uint8_t parameter1 = 2;  // sequence number mode (always explicit)
  uint8_t parameter2 = 0;  // key refresh exponent
  uint8_t compression = 0;
  uint8_t bulk_cipher = 0;
  uint8_t mac = 0;
  uint8_t key_exchange = 0;
  uint8_t key_exchange_parameter_index = 0;
  // Each held once: a session of the server's identity shares its bytes.
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> certificates;
};

// The layer's own session cache, keyed by session id. When a new session
// would pass the capacity, the one stored longest ago goes.
struct CWTLS_SessionCache {
  struct Entry {
    std::shared_ptr<const CWTLS_Session> session;
    cwtls::Clock::time_point stored;
    std::uint64_t order = 0;  // key of by_age
  };
  using Entries = std::map<std::vector<uint8_t>, Entry>;
  std::mutex mu;
  Entries entries;
  std::map<std::uint64_t, std::vector<uint8_t>> by_age;  // order of storing -> id
  std::uint64_t next_order = 1;
  std::uint32_t capacity = 0;         // 0: no limit of its own
  std::uint32_t timeout_seconds = 0;  // 0: the manager's timeout applies

  // Removes an entry with its place in by_age; the next one. Caller holds mu.
  Entries::iterator erase(Entries::iterator it) {
    by_age.erase(it->second.order);
    return entries.erase(it);
  }
};

struct CWTLS_TmpKeyStore {
  std::mutex mu;
  struct Rsa {
    cwtls::SharedPkey key;
    cwtls::Clock::time_point made;
  } rsa[2];  // 512, 768 bits
  struct Dh {
    std::shared_ptr<const cwtls::DhKey> key;
    cwtls::Clock::time_point made;
  } dh[2];
  std::chrono::seconds lifetime{3600};
};

namespace cwtls {

// The store's RSA key of exactly bits (512 or 768), made on first use and
// replaced once older than the store's lifetime; null on a library failure.
SharedPkey tmp_rsa_key(CWTLS_TmpKeyStore &store, int bits);
// Likewise a DH key pair on the fixed group of bits (512 or 768).
std::shared_ptr<const DhKey> tmp_dh_key(CWTLS_TmpKeyStore &store, int bits);

// Where resumable sessions go: the own cache, the caller's callbacks, or none.
struct SessionStore {
  CWTLS_SessionCache *own = nullptr;
  std::optional<CWTLS_SessionCacheCallbacks> callbacks;
  void *context = nullptr;

  bool enabled() const { return own != nullptr || callbacks.has_value(); }
  // A new id (empty when sessions are not kept or the id source failed).
  std::vector<uint8_t> new_id();
  void store(const CWTLS_Session &session);
  // The session of id, null when unknown or older than max_age.
  std::shared_ptr<const CWTLS_Session> load(std::span<const uint8_t> id,
                                            std::chrono::seconds max_age);
  void forget(std::span<const uint8_t> id);
  // Drops own-cache entries older than max_age; the number dropped.
  size_t purge(std::chrono::seconds max_age);
};

}  // namespace cwtls

// The server's configuration. Filled by the setters before the manager is
// made; read-only while handshakes run (the pouch, cache and key store have
// locks of their own).
struct CWTLS_ServerSupport {
  std::vector<CWTLS_CipherSuite> cipher_suites;
  std::vector<std::uint8_t> key_exchange_suites;
  std::unique_ptr<CWTLS_IdentityPouch> owned_pouch;
  CWTLS_IdentityPouch *pouch = nullptr;
  std::unique_ptr<CWTLS_SessionCache> owned_cache;
  cwtls::SessionStore sessions;
  std::unique_ptr<CWTLS_TmpKeyStore> owned_store;
  CWTLS_TmpKeyStore *tmp_keys = nullptr;
  std::uint8_t key_refresh = 5;
  std::uint32_t duplicate_list_length = 32;
};
