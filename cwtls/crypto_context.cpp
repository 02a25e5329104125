// The WTLS layer's OpenSSL library context, made once. Any thread may call
// crypto(); the first call builds the context under std::call_once, later
// calls only read it. Nothing is freed: the context lives with the process.
#include "cwtls/crypto_context.h"

#include <mutex>

#include <openssl/provider.h>
#include <openssl/rand.h>

namespace cwtls {

namespace {

CryptoContext build() {
  CryptoContext c;
  c.libctx = OSSL_LIB_CTX_new();
  if (c.libctx == nullptr) {
    return c;
  }
  OSSL_PROVIDER_load(c.libctx, "default");
  OSSL_PROVIDER_load(c.libctx, "legacy");
  c.des_cbc = EVP_CIPHER_fetch(c.libctx, "DES-CBC", nullptr);
  c.des_ede3_cbc = EVP_CIPHER_fetch(c.libctx, "DES-EDE3-CBC", nullptr);
  c.sha1 = EVP_MD_fetch(c.libctx, "SHA1", nullptr);
  c.md5 = EVP_MD_fetch(c.libctx, "MD5", nullptr);
  c.hmac = EVP_MAC_fetch(c.libctx, "HMAC", nullptr);
  return c;
}

}  // namespace

const CryptoContext &crypto() {
  static std::once_flag once;
  static CryptoContext context;
  std::call_once(once, [] { context = build(); });
  return context;
}

bool random_bytes(unsigned char *buf, size_t len) {
  if (len == 0) {
    return true;
  }
  return RAND_bytes_ex(crypto().libctx, buf, len, 0) == 1;
}

}  // namespace cwtls
