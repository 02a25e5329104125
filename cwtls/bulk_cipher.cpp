// CBC bulk ciphers of the record layer. DES runs from the legacy provider and
// 3DES from the default one, both fetched once in the layer's library
// context; the OpenSSL context is keyed once and only its IV reset per record.
#include "cwtls/bulk_cipher.h"

#include "cwtls/crypto_context.h"

namespace cwtls {

BulkCipher::BulkCipher(const BulkCipherInfo &info, std::span<const uint8_t> key, bool encrypt)
    : encrypt_(encrypt) {
  if (key.size() != info.expanded_bytes) {
    return;
  }
  if (info.primitive == Primitive::Rc5) {
    rc5_ = std::make_unique<Rc5>(key, kWtlsRc5Rounds);
    if (!rc5_->valid()) {
      rc5_.reset();
    }
    return;
  }
  const EVP_CIPHER *cipher =
      info.primitive == Primitive::Des ? crypto().des_cbc : crypto().des_ede3_cbc;
  if (cipher == nullptr || size_t(EVP_CIPHER_get_key_length(cipher)) != key.size()) {
    return;
  }
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) {
    return;
  }
  if (EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

BulkCipher::~BulkCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool BulkCipher::run(std::span<uint8_t> data, const std::array<uint8_t, kCipherBlockBytes> &iv) {
  if (data.size() % kCipherBlockBytes != 0) {
    return false;
  }
  if (rc5_ != nullptr) {
    return encrypt_ ? rc5_->cbc_encrypt(data, iv) : rc5_->cbc_decrypt(data, iv);
  }
  if (ctx_ == nullptr || data.size() > size_t(INT32_MAX)) {
    return false;
  }
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), encrypt_ ? 1 : 0, nullptr) != 1) {
    return false;
  }
  int out_len = 0;
  return data.empty() ||
         (EVP_CipherUpdate(ctx_, data.data(), &out_len, data.data(), int(data.size())) == 1 &&
          size_t(out_len) == data.size());
}

}  // namespace cwtls
