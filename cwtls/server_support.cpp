// The support object and its setters: the (bulk cipher, MAC) pairs and key
// exchange suites the server accepts, in its order of preference, and the
// identity pouch, session cache and temporary key store it hands over to the
// handshake. Objects given to a setter belong to the support from then on.
// Setters run before the manager is made; nothing here locks.
#include <new>

#include "cwtls/cipher_suites.h"
#include "cwtls/server_objects.h"

namespace {

bool known_key_exchange(std::uint8_t id) { return id >= CWTLS_DH_ANON && id <= CWTLS_RSA_768; }

}  // namespace

// Uses nothrow new, so an allocation failure comes back as null rather than as an exception across
// the C interface.
CWTLS_ServerSupport *CWTLS_ServerSupport_new() { return new (std::nothrow) CWTLS_ServerSupport(); }

// Adopting the pointer deletes the support together with every pouch, cache and key store it owns;
// a null support does nothing.
void CWTLS_ServerSupport_free(CWTLS_ServerSupport *support) {
  std::unique_ptr<CWTLS_ServerSupport> owned(support);
}

int CWTLS_Support_setCipherSuites(CWTLS_ServerSupport *support, const CWTLS_CipherSuite *suites) {
  if (support == nullptr || suites == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::vector<CWTLS_CipherSuite> list;
  // The list ends at the first entry whose bulk_cipher and mac are both 0, and the caller must
  // supply such a marker.
  for (size_t i = 0; suites[i].bulk_cipher != 0 || suites[i].mac != 0; ++i) {
    // Up to 255 real suites pass, because a marker at index 255 ends the loop before this check. A
    // non-marker entry at index 255 is rejected.
    if (i >= 255) {
      return CWTLS_ERR_INVALID_ARGUMENT;  // no end marker in sight
    }
    const auto *mac = cwtls::mac_by_id(suites[i].mac);
    // A suite is refused when either id is unknown or its MAC is known but not negotiable. Because
    // the list is only assigned at the end, a failure leaves the earlier setting untouched.
    if (cwtls::bulk_cipher_by_id(suites[i].bulk_cipher) == nullptr || mac == nullptr ||
        !mac->negotiable) {
      return CWTLS_ERR_UNSUPPORTED_CIPHER;
    }
    list.push_back(suites[i]);
  }
  // A marker in first place would leave the server with no suites, so an empty list is refused.
  if (list.empty()) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  support->cipher_suites = std::move(list);
  return CWTLS_OK;
}

int CWTLS_Support_setKeyExchangeSuites(CWTLS_ServerSupport *support, const std::uint8_t *suites) {
  if (support == nullptr || suites == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::vector<std::uint8_t> list;
  // This list ends at CWTLS_KX_NONE and has the same 255-entry limit. Each id must pass
  // known_key_exchange.
  for (size_t i = 0; suites[i] != CWTLS_KX_NONE; ++i) {
    if (i >= 255) {
      return CWTLS_ERR_INVALID_ARGUMENT;
    }
    if (!known_key_exchange(suites[i])) {
      return CWTLS_ERR_UNSUPPORTED_KEY_EXCHANGE;
    }
    list.push_back(suites[i]);
  }
  if (list.empty()) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  support->key_exchange_suites = std::move(list);
  return CWTLS_OK;
}

int CWTLS_Support_setIdentityPouch(CWTLS_ServerSupport *support, CWTLS_IdentityPouch *pouch) {
  if (support == nullptr || pouch == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  // reset() on the pointer already owned would delete the pouch being kept, so setting the same
  // pouch again is a no-op. A different pouch deletes the previously owned one.
  if (support->pouch != pouch) {
    support->owned_pouch.reset(pouch);
    support->pouch = pouch;
  }
  return CWTLS_OK;
}

int CWTLS_Support_setSessionCache(CWTLS_ServerSupport *support, CWTLS_SessionCache *cache) {
  if (support == nullptr || cache == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  // Same rule as for the pouch. A repeated cache is left as it is, and a new one deletes the
  // previous own cache.
  if (support->sessions.own != cache) {
    support->owned_cache.reset(cache);
    support->sessions.own = cache;
  }
  // SessionStore consults callbacks before its own cache, so the callbacks are dropped to make
  // this cache the one that is used.
  support->sessions.callbacks.reset();
  return CWTLS_OK;
}

int CWTLS_Support_setCustomSessionCache(CWTLS_ServerSupport *support,
                                        const CWTLS_SessionCacheCallbacks *callbacks,
                                        void *context) {
  if (support == nullptr || callbacks == nullptr || callbacks->store == nullptr ||
      callbacks->load == nullptr || callbacks->newId == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  // The callbacks are copied by value, so the caller's struct need not outlive this call. Any own
  // cache is deleted here.
  support->sessions.callbacks = *callbacks;
  support->sessions.context = context;
  support->sessions.own = nullptr;
  support->owned_cache.reset();
  return CWTLS_OK;
}

int CWTLS_Support_setTmpKeyStore(CWTLS_ServerSupport *support, CWTLS_TmpKeyStore *store) {
  if (support == nullptr || store == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  if (support->tmp_keys != store) {
    support->owned_store.reset(store);
    support->tmp_keys = store;
  }
  return CWTLS_OK;
}

int CWTLS_Support_setKeyRefresh(CWTLS_ServerSupport *support, std::uint8_t key_refresh) {
  // Only values 0 to 15 are accepted; anything larger leaves key_refresh unchanged.
  if (support == nullptr || key_refresh > 15) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  support->key_refresh = key_refresh;
  return CWTLS_OK;
}

int CWTLS_Support_setDuplicateRecordsListLength(CWTLS_ServerSupport *support,
                                                std::uint32_t length) {
  // Lengths 0 to 1024 are accepted.
  if (support == nullptr || length > 1024) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  support->duplicate_list_length = length;
  return CWTLS_OK;
}
