// The one OpenSSL library context of the WTLS layer and the algorithms fetched
// from it. Made on first use (thread-safe, once per process) with the default
// provider and the legacy one, which alone has single DES. The fetched
// algorithm objects are shared, read-only, by every thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

namespace cwtls {

struct CryptoContext {
  OSSL_LIB_CTX *libctx = nullptr;
  EVP_CIPHER *des_cbc = nullptr;       // null when the legacy provider is missing
  EVP_CIPHER *des_ede3_cbc = nullptr;
  EVP_MD *sha1 = nullptr;
  EVP_MD *md5 = nullptr;
  EVP_MAC *hmac = nullptr;
};

// The process-wide context; never null, its members null when a fetch failed.
const CryptoContext &crypto();

// Fills buf with len bytes from OpenSSL's generator; false when it failed.
bool random_bytes(unsigned char *buf, size_t len);

}  // namespace cwtls
