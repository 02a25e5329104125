// The client's side of a full handshake's key exchange, for the in-process
// test clients (the loopback client and the fuzz targets' phone): from the
// server's key exchange message (DH_anon family) or its certificate (RSA
// family), the pre-master secret and the ClientKeyExchange body.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cwtls/crypto_context.h"
#include "cwtls/cwtls.h"
#include "cwtls/handshake_messages.h"
#include "cwtls/key_derivation.h"

namespace cwtls_test {

// The next length-prefixed (two bytes) number of in, which moves past it;
// null when in is too short.
inline BIGNUM *bn_at(std::span<const uint8_t> &in) {
  if (in.size() < 2) return nullptr;
  const size_t n = size_t(in[0] << 8 | in[1]);
  if (in.size() < 2 + n) return nullptr;
  BIGNUM *b = BN_bin2bn(in.data() + 2, int(n), nullptr);
  in = in.subspan(2 + n);
  return b;
}

// Key exchange kx (a DH_anon or RSA suite) against the body of the server's
// ServerKeyExchange (ske, explicit DH parameters) or Certificate (cert, an
// X.509 one); version is the first byte of an RSA pre-master secret. False
// for another kx or a message that does not parse.
inline bool client_key_exchange(uint8_t kx, uint8_t version, std::span<const uint8_t> ske,
                                std::span<const uint8_t> cert, cwtls::SecretBytes &pre_master,
                                std::vector<uint8_t> &cke) {
  if (kx >= CWTLS_DH_ANON && kx <= CWTLS_DH_ANON_768) {
    if (ske.size() < 3 || ske[0] != cwtls::kExplicitParameters) return false;
    std::span<const uint8_t> in = ske.subspan(3);
    BIGNUM *p = bn_at(in), *g = bn_at(in), *y = bn_at(in);
    BIGNUM *x = BN_new(), *yc = BN_new(), *z = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    const bool ok = p && g && y && x && yc && z && ctx && BN_rand_range(x, p) &&
                    BN_mod_exp(yc, g, x, p, ctx) && BN_mod_exp(z, y, x, p, ctx);
    if (ok) {
      pre_master = cwtls::SecretBytes(size_t(BN_num_bytes(z)));
      BN_bn2bin(z, pre_master.data());
      cke.resize(2 + size_t(BN_num_bytes(yc)));
      cke[0] = uint8_t((cke.size() - 2) >> 8);
      cke[1] = uint8_t(cke.size() - 2);
      BN_bn2bin(yc, cke.data() + 2);
    }
    for (BIGNUM *b : {p, g, y, x, yc, z}) BN_free(b);
    BN_CTX_free(ctx);
    return ok;
  }
  if (kx < CWTLS_RSA || kx > CWTLS_RSA_768) return false;
  // The key of the certificate's X.509 form.
  if (cert.size() < 5 || cert[2] != 2) return false;
  const unsigned char *der = cert.data() + 5;
  X509 *x509 = d2i_X509(nullptr, &der, long(cert.size() - 5));
  if (x509 == nullptr) return false;
  EVP_PKEY *pub = X509_get0_pubkey(x509);
  pre_master = cwtls::SecretBytes(20);
  cwtls::random_bytes(pre_master.data(), 20);
  pre_master.data()[0] = version;
  EVP_PKEY_CTX *ctx = pub != nullptr ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
  size_t len = pub != nullptr ? size_t(EVP_PKEY_get_size(pub)) : 0;
  cke.assign(2 + len, 0);
  const bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, cke.data() + 2, &len, pre_master.data(), 20) == 1;
  cke[0] = uint8_t(len >> 8);
  cke[1] = uint8_t(len);
  cke.resize(2 + len);
  EVP_PKEY_CTX_free(ctx);
  X509_free(x509);
  return ok;
}

}  // namespace cwtls_test
