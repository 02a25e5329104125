// One keyed bulk cipher in CBC mode, for one direction (encrypting or
// decrypting): RC5-32/16 written here, DES and 3DES from OpenSSL. Every call
// starts CBC from the IV it is given. One object belongs to one thread at a
// time; the key is wiped when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/evp.h>

#include "cwtls/cipher_suites.h"
#include "cwtls/rc5.h"

namespace cwtls {

constexpr int kWtlsRc5Rounds = 16;

class BulkCipher {
 public:
  // Keys the cipher of info with key (info.expanded_bytes long); valid()
  // false when the key has the wrong size or the library lacks the cipher.
  BulkCipher(const BulkCipherInfo &info, std::span<const uint8_t> key, bool encrypt);
  ~BulkCipher();
  BulkCipher(const BulkCipher &) = delete;
  BulkCipher &operator=(const BulkCipher &) = delete;

  bool valid() const { return rc5_ != nullptr || ctx_ != nullptr; }

  // CBC over data (whole blocks), in place, starting from iv; false on a
  // length that is not a whole number of blocks or a library failure.
  bool run(std::span<uint8_t> data, const std::array<uint8_t, kCipherBlockBytes> &iv);

 private:
  bool encrypt_;
  std::unique_ptr<Rc5> rc5_;
  EVP_CIPHER_CTX *ctx_ = nullptr;
};

}  // namespace cwtls
