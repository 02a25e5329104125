// Resumable sessions: their accessors and constructor (what a caller's own
// session store reads and rebuilds), the layer's own in-memory cache, and the
// one place that chooses between that cache and the caller's six callbacks.
// The own cache is guarded by its mutex; sessions are immutable once stored.
#include <new>

#include "cwtls/cipher_suites.h"
#include "cwtls/crypto_context.h"
#include "cwtls/server_objects.h"

namespace {

// Ids made for the own cache are this many random bytes.
constexpr size_t kSessionIdBytes = 8;

// Returns a new block holding a copy of bytes, or null when the block cannot be made.
CWTLS_Block *block_of(std::span<const uint8_t> bytes) {
  return CWTLS_Block_new(bytes.data(), std::uint32_t(bytes.size()));
}

}  // namespace

CWTLS_Session *CWTLS_Session_new(const CWTLS_Block *id, const CWTLS_Block *master_secret,
                                 std::uint8_t parameter1, std::uint8_t parameter2,
                                 std::uint8_t compression, std::uint8_t bulk_cipher,
                                 std::uint8_t mac, std::uint8_t key_exchange,
                                 std::uint8_t key_exchange_parameter_index,
                                 const CWTLS_Block *const *certificates,
                                 std::uint32_t certificate_count) {
  // The MAC only has to be known here, not negotiable, and parameter1 and parameter2 are taken as
  // given. Compression must be 0.
  if (id == nullptr || master_secret == nullptr ||
      master_secret->length() != cwtls::kMasterSecretBytes || compression != 0 ||
      cwtls::bulk_cipher_by_id(bulk_cipher) == nullptr || cwtls::mac_by_id(mac) == nullptr ||
      key_exchange < CWTLS_DH_ANON || key_exchange > CWTLS_RSA_768 ||
      (certificate_count > 0 && certificates == nullptr)) {
    return nullptr;
  }
  // bad_alloc from any copy becomes null. On every early return, including a null certificate at
  // 498, the unique_ptr frees the partly built session.
  try {
    auto s = std::make_unique<CWTLS_Session>();
    s->id = id->bytes;
    s->master_secret = cwtls::SecretBytes(std::span<const uint8_t>(master_secret->bytes));
    s->parameter1 = parameter1;
    s->parameter2 = parameter2;
    s->compression = compression;
    s->bulk_cipher = bulk_cipher;
    s->mac = mac;
    s->key_exchange = key_exchange;
    s->key_exchange_parameter_index = key_exchange_parameter_index;
    for (std::uint32_t i = 0; i < certificate_count; ++i) {
      if (certificates[i] == nullptr) {
        return nullptr;
      }
      // Each certificate gets its own shared copy of the bytes, so the session owns nothing of the
      // caller's blocks.
      s->certificates.push_back(std::make_shared<const std::vector<uint8_t>>(certificates[i]->bytes));
    }
    // Ownership passes to the caller, who frees the session with CWTLS_Session_free.
    return s.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void CWTLS_Session_free(CWTLS_Session *session) { std::unique_ptr<CWTLS_Session> owned(session); }

// Each getter that returns a block gives the caller a fresh copy to own, and reports NO_MEMORY
// when the copy cannot be made.
int CWTLS_Session_getId(const CWTLS_Session *session, CWTLS_Block **out) {
  if (session == nullptr || out == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = block_of(session->id);
  return *out != nullptr ? CWTLS_OK : CWTLS_ERR_NO_MEMORY;
}

int CWTLS_Session_getMasterSecret(const CWTLS_Session *session, CWTLS_Block **out) {
  if (session == nullptr || out == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = block_of(session->master_secret.span());
  return *out != nullptr ? CWTLS_OK : CWTLS_ERR_NO_MEMORY;
}

int CWTLS_Session_getParameters(const CWTLS_Session *session, std::uint8_t *parameter1,
                                std::uint8_t *parameter2) {
  if (session == nullptr || parameter1 == nullptr || parameter2 == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *parameter1 = session->parameter1;
  *parameter2 = session->parameter2;
  return CWTLS_OK;
}

int CWTLS_Session_getCipherSpec(const CWTLS_Session *session, std::uint8_t *bulk_cipher,
                                std::uint8_t *mac) {
  if (session == nullptr || bulk_cipher == nullptr || mac == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *bulk_cipher = session->bulk_cipher;
  *mac = session->mac;
  return CWTLS_OK;
}

int CWTLS_Session_getCompression(const CWTLS_Session *session, std::uint8_t *compression) {
  if (session == nullptr || compression == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *compression = session->compression;
  return CWTLS_OK;
}

int CWTLS_Session_getKeyExchange(const CWTLS_Session *session, std::uint8_t *suite,
                                 std::uint8_t *parameter_index) {
  if (session == nullptr || suite == nullptr || parameter_index == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *suite = session->key_exchange;
  *parameter_index = session->key_exchange_parameter_index;
  return CWTLS_OK;
}

// Returns the number of certificates, or the invalid-argument code when session is null.
int CWTLS_Session_getCertificateCount(const CWTLS_Session *session) {
  return session == nullptr ? CWTLS_ERR_INVALID_ARGUMENT : int(session->certificates.size());
}

int CWTLS_Session_getCertificate(const CWTLS_Session *session, std::uint32_t index,
                                 CWTLS_Block **out) {
  if (session == nullptr || out == nullptr || index >= session->certificates.size()) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  // A null entry in the list is refused just like an index out of range.
  if (!session->certificates[index]) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = block_of(*session->certificates[index]);
  return *out != nullptr ? CWTLS_OK : CWTLS_ERR_NO_MEMORY;
}

CWTLS_SessionCache *CWTLS_SessionCache_new() { return new (std::nothrow) CWTLS_SessionCache(); }

// A capacity of 0 means no limit. A lowered capacity removes no entries until the next store.
int CWTLS_SessionCache_setCapacity(CWTLS_SessionCache *cache, std::uint32_t capacity) {
  if (cache == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::lock_guard lock(cache->mu);
  cache->capacity = capacity;
  return CWTLS_OK;
}

// A timeout of 0 leaves the manager's timeout in force.
int CWTLS_SessionCache_setTimeout(CWTLS_SessionCache *cache, std::uint32_t seconds) {
  if (cache == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::lock_guard lock(cache->mu);
  cache->timeout_seconds = seconds;
  return CWTLS_OK;
}

namespace cwtls {

namespace {

// The cache's timeout can only shorten the manager's, never lengthen it. For example, a manager
// limit of 3600 s with a cache timeout of 600 s gives 600 s, while a cache timeout of 7200 s still
// gives 3600 s.
std::chrono::seconds own_max_age(const CWTLS_SessionCache &cache, std::chrono::seconds manager) {
  if (cache.timeout_seconds == 0) {
    return manager;
  }
  return std::min(manager, std::chrono::seconds(cache.timeout_seconds));
}

}  // namespace

// When callbacks are set they alone supply the id, and the own cache is not consulted. An empty
// result tells the caller that no resumable id is available.
std::vector<uint8_t> SessionStore::new_id() {
  std::vector<uint8_t> id;
  if (callbacks && callbacks->newId != nullptr) {
    // The callback fills this empty block. Its id is used only when the call returns a
    // non-negative value and the id is 1 to 32 bytes long; otherwise the result is empty.
    CWTLS_BlockPtr out(CWTLS_Block_new(nullptr, 0));
    if (out && callbacks->newId(context, out.get()) >= 0 && out->length() > 0 &&
        out->length() <= 32) {
      id = out->bytes;
    }
    return id;
  }
  if (own != nullptr) {
    id.resize(kSessionIdBytes);
    if (!random_bytes(id.data(), id.size())) {
      id.clear();
    }
  }
  return id;
}

void SessionStore::store(const CWTLS_Session &session) {
  if (callbacks) {
    if (callbacks->store != nullptr) {
      CWTLS_BlockPtr id(CWTLS_Block_new(session.id.data(), std::uint32_t(session.id.size())));
      if (id) {
        callbacks->store(context, id.get(), &session);
      }
    }
    return;
  }
  if (own == nullptr) {
    return;
  }
  // The copy is made before the lock is taken, so the allocation does not hold up other threads
  // using the cache.
  auto copy = std::make_shared<const CWTLS_Session>(session);
  std::lock_guard lock(own->mu);
  // An id that is already stored is removed first, so its replacement counts as the newest entry
  // and the size check below ignores it.
  auto same = own->entries.find(session.id);
  if (same != own->entries.end()) {
    own->erase(same);
  }
  // The oldest entries go until there is room for one more. For example, with capacity 2 and
  // entries at orders 1 and 2, order 1 is removed. Every removal goes through erase, which keeps
  // by_age and entries in step.
  while (own->capacity > 0 && own->entries.size() >= own->capacity && !own->by_age.empty()) {
    own->erase(own->entries.find(own->by_age.begin()->second));
  }
  // next_order only grows, so by_age lists entries from oldest to newest. The age check in load
  // and purge uses the stored time set here.
  const std::uint64_t order = own->next_order++;
  own->by_age.emplace(order, session.id);
  own->entries[session.id] = {std::move(copy), Clock::now(), order};
}

std::shared_ptr<const CWTLS_Session> SessionStore::load(std::span<const uint8_t> id,
                                                         std::chrono::seconds max_age) {
  // An empty id is never found, in either kind of store.
  if (id.empty()) {
    return nullptr;
  }
  if (callbacks) {
    if (callbacks->load == nullptr) {
      return nullptr;
    }
    CWTLS_BlockPtr key(CWTLS_Block_new(id.data(), std::uint32_t(id.size())));
    if (!key) {
      return nullptr;
    }
    // The callback hands over a session of its own making.
    std::shared_ptr<const CWTLS_Session> s(callbacks->load(context, key.get()),
                                           [](const CWTLS_Session *p) { delete p; });
    return s;
  }
  if (own == nullptr) {
    return nullptr;
  }
  std::lock_guard lock(own->mu);
  const std::vector<uint8_t> key(id.begin(), id.end());
  auto it = own->entries.find(key);
  if (it == own->entries.end()) {
    return nullptr;
  }
  // An entry is expired only when strictly older than the limit, and it is removed when found. For
  // example, with a 600 s limit, an entry stored 700 s ago is erased and null is returned.
  if (Clock::now() - it->second.stored > own_max_age(*own, max_age)) {
    own->erase(it);
    return nullptr;
  }
  // The shared pointer keeps the session alive for the caller even if a later forget or purge
  // erases the entry.
  return it->second.session;
}

void SessionStore::forget(std::span<const uint8_t> id) {
  if (own == nullptr || callbacks) {
    return;  // a caller's store has no removal entry; its sessions age out there
  }
  std::lock_guard lock(own->mu);
  auto it = own->entries.find(std::vector<uint8_t>(id.begin(), id.end()));
  if (it != own->entries.end()) {
    own->erase(it);
  }
}

// Walks every entry under the lock and uses the same age limit and strict comparison as load.
size_t SessionStore::purge(std::chrono::seconds max_age) {
  if (own == nullptr || callbacks) {
    return 0;
  }
  std::lock_guard lock(own->mu);
  const auto limit = own_max_age(*own, max_age);
  const auto now = Clock::now();
  size_t dropped = 0;
  for (auto it = own->entries.begin(); it != own->entries.end();) {
    if (now - it->second.stored > limit) {
      // erase returns the iterator after the removed entry, so the walk continues without skipping
      // any entry.
      it = own->erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace cwtls
