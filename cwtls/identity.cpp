// Server identities: an RSA private key paired with the X.509 certificate of
// its public half, and the pouch that holds the identities a support object
// offers for authenticated key exchange. Keys and certificates come from the
// caller (made in memory or loaded from files); the identity keeps its own
// references, so the caller may free them afterwards.
#include <new>

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cwtls/server_objects.h"

namespace cwtls {

namespace {

// Checks for null first, so a certificate whose public key could not be read counts as not RSA
// rather than reaching EVP_PKEY_is_a.
bool is_rsa(const EVP_PKEY *pkey) { return pkey != nullptr && EVP_PKEY_is_a(pkey, "RSA"); }

// Takes a reference of its own before wrapping, so the shared pointer releases only that reference
// and the caller's pointer stays valid.
SharedPkey share(EVP_PKEY *pkey) {
  EVP_PKEY_up_ref(pkey);
  return SharedPkey(pkey, PkeyFree());
}

}  // namespace

// Only an RSA key that holds its private exponent is accepted; on success the caller keeps and
// still frees its own pkey.
CWTLS_PrivateKey *private_key_from(EVP_PKEY *pkey) {
  if (!is_rsa(pkey)) {
    return nullptr;
  }
  BIGNUM *d = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, "d", &d) != 1) {
    return nullptr;  // a public key only
  }
  // The exponent was fetched only as a test; it is wiped as it is freed, so no copy of it outlives
  // the check.
  BN_clear_free(d);
  try {
    auto key = std::make_unique<CWTLS_PrivateKey>();
    key->pkey = share(pkey);
    return key.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

CWTLS_Certificate *certificate_from_der(std::span<const uint8_t> der) {
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, long(der.size()));
  if (x == nullptr) {
    return nullptr;
  }
  // d2i_X509 advances p past the certificate it parsed, so a DER block with trailing bytes after
  // one certificate is refused.
  const bool whole = p == der.data() + der.size();
  // The key is borrowed from x; share() takes its own reference before X509_free below, so
  // public_key outlives the parsed certificate.
  EVP_PKEY *pub = X509_get0_pubkey(x);
  CWTLS_Certificate *out = nullptr;
  if (whole && is_rsa(pub)) {
    try {
      auto cert = std::make_unique<CWTLS_Certificate>();
      cert->der.assign(der.begin(), der.end());
      cert->public_key = share(pub);
      out = cert.release();
    } catch (const std::bad_alloc &) {
    }
  }
  X509_free(x);
  return out;
}

}  // namespace cwtls

std::shared_ptr<const CWTLS_Identity> CWTLS_IdentityPouch::first() {
  std::lock_guard lock(mu);
  // The identity added first; null when the pouch holds none.
  return identities.empty() ? nullptr : identities.front();
}

void CWTLS_PrivateKey_free(CWTLS_PrivateKey *key) { std::unique_ptr<CWTLS_PrivateKey> owned(key); }

void CWTLS_Certificate_free(CWTLS_Certificate *cert) {
  std::unique_ptr<CWTLS_Certificate> owned(cert);
}

int CWTLS_Certificate_encode(const CWTLS_Certificate *cert, CWTLS_Block **out) {
  if (cert == nullptr || out == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = CWTLS_Block_new(cert->der.data(), std::uint32_t(cert->der.size()));
  // The DER bytes are copied into a new block owned by the caller; a failed allocation is reported
  // as no memory.
  return *out != nullptr ? CWTLS_OK : CWTLS_ERR_NO_MEMORY;
}

int CWTLS_Certificate_decode(CWTLS_Certificate **out, const CWTLS_Block *encoded) {
  if (out == nullptr || encoded == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = cwtls::certificate_from_der(encoded->bytes);
  // Any parse failure, a non-RSA key or trailing bytes all come back as a bad certificate.
  return *out != nullptr ? CWTLS_OK : CWTLS_ERR_BAD_CERTIFICATE;
}

CWTLS_Identity *CWTLS_Identity_new(CWTLS_PrivateKey *key, CWTLS_Certificate *cert, int /*flags*/) {
  if (key == nullptr || cert == nullptr || !key->pkey || !cert->public_key) {
    return nullptr;
  }
  // Refuses a certificate whose public key differs from the private key's, so a mismatched pair
  // never becomes an identity.
  if (EVP_PKEY_eq(key->pkey.get(), cert->public_key.get()) != 1) {
    return nullptr;  // the certificate is not of this key
  }
  try {
    auto identity = std::make_unique<CWTLS_Identity>();
    // The identity shares the key's reference, and certificate_der and certificate are copies of
    // the DER, so the caller may free key and cert afterwards.
    identity->key = key->pkey;
    identity->certificate_der = cert->der;
    identity->certificate = std::make_shared<const std::vector<uint8_t>>(cert->der);
    identity->modulus_bits = EVP_PKEY_get_bits(key->pkey.get());
    return identity.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void CWTLS_Identity_free(CWTLS_Identity *identity) { std::unique_ptr<CWTLS_Identity> owned(identity); }

CWTLS_IdentityPouch *CWTLS_IdentityPouch_new() {
  return new (std::nothrow) CWTLS_IdentityPouch();
}

int CWTLS_IdentityPouch_addIdentity(CWTLS_IdentityPouch *pouch, CWTLS_Identity *identity) {
  if (pouch == nullptr || identity == nullptr) {
    return CWTLS_ERR_NO_IDENTITY;
  }
  try {
    // From here the pouch owns identity: if the shared pointer or push_back throws, the identity
    // is deleted and no memory is returned.
    std::shared_ptr<const CWTLS_Identity> shared(identity);
    std::lock_guard lock(pouch->mu);
    pouch->identities.push_back(std::move(shared));
    return CWTLS_OK;
  } catch (const std::bad_alloc &) {
    return CWTLS_ERR_NO_MEMORY;
  }
}
