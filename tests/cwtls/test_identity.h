// A server identity made in memory for the WTLS layer's tests and benchmark:
// a fresh RSA key of the given size and a self-signed X.509 certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cwtls/cwtls.h"
#include "cwtls/server_objects.h"

namespace cwtls_test {

// Null on a library failure.
inline CWTLS_Identity *make_test_identity(int bits) {
  EVP_PKEY *pkey = EVP_RSA_gen(unsigned(bits));
  X509 *x = X509_new();
  CWTLS_Identity *identity = nullptr;
  if (pkey != nullptr && x != nullptr) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_set_pubkey(x, pkey);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("wtls.test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    if (X509_sign(x, pkey, EVP_sha256()) > 0) {
      unsigned char *der = nullptr;
      const int len = i2d_X509(x, &der);
      if (len > 0) {
        CWTLS_PrivateKey *key = cwtls::private_key_from(pkey);
        CWTLS_Certificate *cert =
            cwtls::certificate_from_der(std::span<const uint8_t>(der, size_t(len)));
        identity = CWTLS_Identity_new(key, cert, 1);
        CWTLS_PrivateKey_free(key);
        CWTLS_Certificate_free(cert);
      }
      OPENSSL_free(der);
    }
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
  return identity;
}

}  // namespace cwtls_test
