// SHA-1/MD5 digests and HMAC over OpenSSL's EVP interfaces, fetched from the
// layer's one library context. The first compute() sets the key; later ones
// restart HMAC with the key already set, which saves the key's hashing.
#include "cwtls/hmac.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "cwtls/crypto_context.h"

namespace cwtls {

namespace {

const EVP_MD *md_of(Hash h) { return h == Hash::Sha1 ? crypto().sha1 : crypto().md5; }
const char *md_name(Hash h) { return h == Hash::Sha1 ? "SHA1" : "MD5"; }

}  // namespace

std::vector<uint8_t> digest(Hash h, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(hash_bytes(h));
  unsigned int len = 0;
  const EVP_MD *md = md_of(h);
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != out.size()) {
    return {};
  }
  return out;
}

Hmac::Hmac(Hash h, std::span<const uint8_t> key) : hash_(h) {
  if (crypto().hmac == nullptr) {
    return;
  }
  ctx_ = EVP_MAC_CTX_new(crypto().hmac);
  if (ctx_ == nullptr) {
    return;
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(md_name(h)), 0),
      OSSL_PARAM_construct_end()};
  // A zero-length key still has to be a valid pointer for the provider.
  static const uint8_t empty = 0;
  const uint8_t *k = key.empty() ? &empty : key.data();
  if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

bool Hmac::compute(std::initializer_list<std::span<const uint8_t>> parts, uint8_t *out) {
  if (ctx_ == nullptr) {
    return false;
  }
  if (keyed_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {
    return false;
  }
  keyed_ = true;
  for (const auto &p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx_, p.data(), p.size()) != 1) {
      return false;
    }
  }
  size_t len = 0;
  return EVP_MAC_final(ctx_, out, &len, size()) == 1 && len == size();
}

std::vector<uint8_t> hmac(Hash h, std::span<const uint8_t> key,
                          std::initializer_list<std::span<const uint8_t>> parts) {
  Hmac mac(h, key);
  std::vector<uint8_t> out(mac.size());
  if (!mac.compute(parts, out.data())) {
    return {};
  }
  return out;
}

}  // namespace cwtls
