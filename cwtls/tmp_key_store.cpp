// The temporary key store: the RSA keys (512 and 768 bits) of the RSA_anon
// suites and the DH key pairs (512 and 768 bits) of the DH_anon suites. Each
// is made when a handshake first needs it and replaced once older than the
// store's lifetime, outside the lock so that a key generation never stalls the
// handshakes that can use the current key. The DH groups are fixed safe
// primes with generator 2: the 768-bit one is the well-known first MODP
// group, the 512-bit one was generated for this layer.
#include <new>

#include <openssl/rsa.h>

#include "cwtls/crypto_context.h"
#include "cwtls/server_objects.h"

namespace cwtls {

namespace {

constexpr const char *kDhPrime512 =
    "BE590C42F0BC882B07969F8A8C7545BBE74F687892D4B0C7F904EFD7E7B03AD6"
    "8460A6F1BCA87FA696D71120C17ED07FD8239C3AA2985EC1E1BABDD7221DA757";

int slot_of(int bits) { return bits == 512 ? 0 : bits == 768 ? 1 : -1; }

SharedPkey make_rsa(int bits) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(crypto().libctx, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1) {
    EVP_PKEY_keygen(ctx, &key);
  }
  EVP_PKEY_CTX_free(ctx);
  return key == nullptr ? nullptr : SharedPkey(key, PkeyFree());
}

std::shared_ptr<const DhKey> make_dh(int bits) {
  auto key = std::make_shared<DhKey>();
  BIGNUM *p = nullptr;
  if (bits == 512) {
    BN_hex2bn(&p, kDhPrime512);
  } else {
    p = BN_get_rfc2409_prime_768(nullptr);
  }
  key->p.reset(p);
  key->g.reset(BN_new());
  key->x.reset(BN_secure_new());
  key->y.reset(BN_new());
  BN_CTX *ctx = BN_CTX_new_ex(crypto().libctx);
  BnPtr range(BN_new());
  bool ok = ctx != nullptr && key->p && key->g && key->x && key->y && range &&
            BN_set_word(key->g.get(), 2) == 1 && BN_copy(range.get(), key->p.get()) != nullptr &&
            BN_sub_word(range.get(), 3) == 1 &&
            // x in [2, p-2]
            BN_priv_rand_range_ex(key->x.get(), range.get(), 0, ctx) == 1 &&
            BN_add_word(key->x.get(), 2) == 1;
  if (ok) {
    BN_set_flags(key->x.get(), BN_FLG_CONSTTIME);
    ok = BN_mod_exp_mont_consttime(key->y.get(), key->g.get(), key->x.get(), key->p.get(), ctx,
                                   nullptr) == 1;
  }
  BN_CTX_free(ctx);
  if (!ok) {
    return nullptr;
  }
  key->bits = size_t(BN_num_bits(key->p.get()));
  return key;
}

// The cached value of a slot, or a fresh one made outside the lock.
template <typename Slot, typename Make>
auto fetch(CWTLS_TmpKeyStore &store, Slot &slot, Make make) -> decltype(make()) {
  {
    std::lock_guard lock(store.mu);
    if (slot.key && Clock::now() - slot.made < store.lifetime) {
      return slot.key;
    }
  }
  auto fresh = make();
  std::lock_guard lock(store.mu);
  if (!fresh) {
    return slot.key;  // keep serving the old key rather than none
  }
  if (!slot.key || Clock::now() - slot.made >= store.lifetime) {
    slot.key = fresh;
    slot.made = Clock::now();
  }
  return slot.key;
}

}  // namespace

SharedPkey tmp_rsa_key(CWTLS_TmpKeyStore &store, int bits) {
  const int i = slot_of(bits);
  if (i < 0) {
    return nullptr;
  }
  return fetch(store, store.rsa[i], [bits] { return make_rsa(bits); });
}

std::shared_ptr<const DhKey> tmp_dh_key(CWTLS_TmpKeyStore &store, int bits) {
  const int i = slot_of(bits);
  if (i < 0) {
    return nullptr;
  }
  return fetch(store, store.dh[i], [bits] { return make_dh(bits); });
}

}  // namespace cwtls

CWTLS_TmpKeyStore *CWTLS_TmpKeyStore_new() { return new (std::nothrow) CWTLS_TmpKeyStore(); }
