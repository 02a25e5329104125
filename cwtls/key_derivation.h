// WTLS key derivation: the PRF, the master secret, one direction's key block
// for a sequence number, the key-refresh epoch, export key expansion and the
// Finished value. Each formula lives in one function so that it can change in
// one place. Pure functions: any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "cwtls/cipher_suites.h"
#include "cwtls/secret_bytes.h"

namespace cwtls {

enum class Direction : uint8_t { Client, Server };  // whose writes

using Random = std::array<uint8_t, kRandomBytes>;

// P_H(secret, label || seed) cut to length bytes; empty on a library failure.
SecretBytes prf(Hash h, std::span<const uint8_t> secret, std::string_view label,
                std::span<const uint8_t> seed, size_t length);

// The 20-byte master secret from the pre-master secret and both randoms.
SecretBytes master_secret(Hash h, std::span<const uint8_t> pre_master, const Random &client_random,
                          const Random &server_random);

// One direction's keys for a refresh epoch: MAC secret, cipher key (already
// expanded for export ciphers) and IV.
struct KeyBlock {
  SecretBytes mac_secret;
  SecretBytes key;
  std::array<uint8_t, kCipherBlockBytes> iv{};
};

// The key block of direction dir for the epoch starting at sequence number
// epoch_seq, for the given bulk cipher and MAC. false on a library failure.
bool derive_key_block(const BulkCipherInfo &bulk, const MacInfo &mac,
                      std::span<const uint8_t> master, Direction dir, uint16_t epoch_seq,
                      const Random &client_random, const Random &server_random, KeyBlock &out);

// The first sequence number of the refresh epoch holding seq, with keys
// refreshed every 2^key_refresh records (key_refresh above 15: never).
uint16_t refresh_epoch(uint16_t seq, uint8_t key_refresh);

// The expanded key of an export cipher from its key-block key.
SecretBytes export_key(Hash h, std::span<const uint8_t> block_key, Direction dir,
                       const Random &client_random, const Random &server_random,
                       size_t expanded_bytes);

constexpr size_t kFinishedBytes = 12;

// The Finished body of dir's side over the handshake messages hashed so far.
SecretBytes finished_value(Hash h, std::span<const uint8_t> master, Direction dir,
                           std::span<const uint8_t> handshake_messages);

}  // namespace cwtls
