// Digests and HMAC (SHA-1, MD5) through the layer's library context. Hmac
// holds one key and is reused for many messages; one object belongs to one
// thread at a time. The key is wiped when the object goes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "cwtls/cipher_suites.h"

namespace cwtls {

// H(data); empty on a library failure.
std::vector<uint8_t> digest(Hash h, std::span<const uint8_t> data);

class Hmac {
 public:
  Hmac(Hash h, std::span<const uint8_t> key);
  ~Hmac();
  Hmac(const Hmac &) = delete;
  Hmac &operator=(const Hmac &) = delete;

  bool valid() const { return ctx_ != nullptr; }
  size_t size() const { return hash_bytes(hash_); }

  // HMAC over the concatenation of parts into out (size() bytes); false on
  // a library failure.
  bool compute(std::initializer_list<std::span<const uint8_t>> parts, uint8_t *out);

 private:
  Hash hash_;
  EVP_MAC_CTX *ctx_ = nullptr;
  bool keyed_ = false;
};

// One-shot HMAC; empty on failure.
std::vector<uint8_t> hmac(Hash h, std::span<const uint8_t> key,
                          std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace cwtls
