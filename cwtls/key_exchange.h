// The server's half of the key exchanges: the RSA pre-master secret from a
// ClientKeyExchange (never an oracle: any failure yields random bytes, so only
// the Finished fails), the DH shared value from the client's public value
// (refused outside 1 < Y < p-1), and the public parts the server sends.
// Stateless; any thread may call it with keys it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "cwtls/secret_bytes.h"
#include "cwtls/server_objects.h"

namespace cwtls {

constexpr size_t kRsaPreMasterBytes = 20;

// The 20-byte pre-master secret carried by body (with or without its 2-byte
// length), decrypted with key; 20 random bytes when the block does not
// decrypt, is not 20 bytes long or does not begin with client_version. Empty
// only when even the random source failed.
SecretBytes rsa_pre_master(EVP_PKEY *key, std::span<const uint8_t> body, uint8_t client_version);

// Z = Yc^x mod p, big-endian without leading zero bytes; nullopt when body is
// malformed or Yc lies outside 1 < Yc < p-1.
std::optional<SecretBytes> dh_pre_master(const DhKey &key, std::span<const uint8_t> body);

// Big-endian bytes of n without leading zeros.
std::vector<uint8_t> bn_bytes(const BIGNUM *n);

// The exponent and modulus of an RSA key; false on a library failure.
bool rsa_public_parts(const EVP_PKEY *key, std::vector<uint8_t> &exponent,
                      std::vector<uint8_t> &modulus);

}  // namespace cwtls
