// Server-side key exchange computations (see key_exchange.h).
#include "cwtls/key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "cwtls/crypto_context.h"
#include "cwtls/handshake_messages.h"

namespace cwtls {

std::vector<uint8_t> bn_bytes(const BIGNUM *n) {
  // A zero value has no bytes, so it yields an empty vector.
  std::vector<uint8_t> out(size_t(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

bool rsa_public_parts(const EVP_PKEY *key, std::vector<uint8_t> &exponent,
                      std::vector<uint8_t> &modulus) {
  BIGNUM *e = nullptr;
  BIGNUM *n = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key, "e", &e) == 1 &&
                  EVP_PKEY_get_bn_param(key, "n", &n) == 1;
  if (ok) {
    exponent = bn_bytes(e);
    modulus = bn_bytes(n);
  }
  BN_free(e);
  BN_free(n);
  return ok;
}

SecretBytes rsa_pre_master(EVP_PKEY *key, std::span<const uint8_t> body, uint8_t client_version) {
  // The random fallback is drawn before the block is examined, so the work done does not depend on
  // whether decryption will succeed.
  SecretBytes fallback(kRsaPreMasterBytes);
  if (!random_bytes(fallback.data(), fallback.size())) {
    return {};
  }
  const size_t modulus_bytes = size_t(EVP_PKEY_get_size(key));
  std::span<const uint8_t> block = body;
  // Accepts the block with its length prefix only when that prefix equals the modulus size; e.g. a
  // 128-byte modulus takes a 130-byte body starting 0x00 0x80. Any other body is used as it
  // stands.
  if (body.size() == modulus_bytes + 2 && size_t(body[0] << 8 | body[1]) == modulus_bytes) {
    block = body.subspan(2);
  }
  SecretBytes plain(modulus_bytes);
  size_t plain_len = plain.size();
  // A block of any length other than the modulus is treated as a failure yet still goes through
  // the selection below.
  bool ok = block.size() == modulus_bytes;
  // The key's own library context: another one would import the key anew
  // on every call.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (ok) {
    ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // Decrypt even when set-up failed half way would change nothing: the
    // result is replaced below on any failure.
    ok = ok && EVP_PKEY_decrypt(ctx, plain.data(), &plain_len, block.data(), block.size()) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  // Choose between the decrypted and the random bytes without a branch on
  // the outcome.
  unsigned good = ok ? 1u : 0u;
  good &= plain_len == kRsaPreMasterBytes ? 1u : 0u;
  good &= plain.data()[0] == client_version ? 1u : 0u;
  // good 1 gives mask 0xFF and keeps the decrypted bytes; good 0 gives mask 0x00 and keeps the
  // fallback.
  const uint8_t mask = uint8_t(0u - good);
  SecretBytes out(kRsaPreMasterBytes);
  for (size_t i = 0; i < kRsaPreMasterBytes; ++i) {
    // Guards a modulus shorter than 20 bytes, reading zeros past plain's end.
    const uint8_t p = i < plain.size() ? plain.data()[i] : 0;
    out.data()[i] = uint8_t((p & mask) | (fallback.data()[i] & ~mask));
  }
  return out;
}

std::optional<SecretBytes> dh_pre_master(const DhKey &key, std::span<const uint8_t> body) {
  auto yc_bytes = read_vector16(body);
  // Yc may not be longer than p in bytes, which bounds the size before the number is built.
  if (!yc_bytes || yc_bytes->empty() || yc_bytes->size() > size_t(BN_num_bytes(key.p.get()))) {
    return std::nullopt;
  }
  BnPtr yc(BN_bin2bn(yc_bytes->data(), int(yc_bytes->size()), nullptr));
  BnPtr p_minus_1(BN_dup(key.p.get()));
  // Z is the shared secret, so it is kept in the library's secure heap.
  BnPtr z(BN_secure_new());
  BN_CTX *ctx = BN_CTX_new_ex(crypto().libctx);
  std::optional<SecretBytes> out;
  // The range check runs on Yc before the exponentiation; any failed allocation, subtraction or
  // exponentiation leaves out empty.
  if (yc && p_minus_1 && z && ctx != nullptr && BN_sub_word(p_minus_1.get(), 1) == 1 &&
      BN_cmp(yc.get(), BN_value_one()) > 0 && BN_cmp(yc.get(), p_minus_1.get()) < 0 &&
      BN_mod_exp_mont_consttime(z.get(), yc.get(), key.x.get(), key.p.get(), ctx, nullptr) == 1) {
    SecretBytes shared(size_t(BN_num_bytes(z.get())));
    BN_bn2bin(z.get(), shared.data());
    // An empty Z is never returned as a pre-master secret.
    if (!shared.empty()) {
      out = std::move(shared);
    }
  }
  BN_CTX_free(ctx);
  return out;
}

}  // namespace cwtls
