// The WTLS PRF and the derivations built on it. Intermediate values are kept
// in SecretBytes so nothing of the key material is left in freed memory.
#include "cwtls/key_derivation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cwtls/hmac.h"

namespace cwtls {

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

}  // namespace

SecretBytes prf(Hash h, std::span<const uint8_t> secret, std::string_view label,
                std::span<const uint8_t> seed, size_t length) {
  // One keyed Hmac serves every HMAC of this call; an invalid one means the library could not be
  // set up with secret.
  Hmac mac(h, secret);
  if (!mac.valid()) {
    return {};
  }
  const size_t n = mac.size();
  SecretBytes out(length);
  SecretBytes a(n);  // A(i)
  SecretBytes chunk(n);
  // A(1) = HMAC(secret, label || seed)
  if (!mac.compute({as_bytes(label), seed}, a.data())) {
    return {};
  }
  // Each round emits n bytes; e.g. n = 20, length = 34: off 0 copies 20 bytes and computes A(2);
  // off 20 copies the last 14 bytes and skips A(3) since 40 >= 34.
  for (size_t off = 0; off < length; off += n) {
    if (!mac.compute({a.span(), as_bytes(label), seed}, chunk.data())) {
      return {};
    }
    std::memcpy(out.data() + off, chunk.data(), std::min(n, length - off));
    // A(i+1) = HMAC(secret, A(i)) is computed in place over a, and only when another chunk will
    // follow.
    if (off + n < length && !mac.compute({a.span()}, a.data())) {
      return {};
    }
  }
  return out;
}

SecretBytes master_secret(Hash h, std::span<const uint8_t> pre_master, const Random &client_random,
                          const Random &server_random) {
  std::array<uint8_t, 2 * kRandomBytes> seed;
  // The master secret's seed is client random then server random; the key block below uses the
  // opposite order.
  std::copy(client_random.begin(), client_random.end(), seed.begin());
  std::copy(server_random.begin(), server_random.end(), seed.begin() + kRandomBytes);
  return prf(h, pre_master, "master secret", seed, kMasterSecretBytes);
}

bool derive_key_block(const BulkCipherInfo &bulk, const MacInfo &mac,
                      std::span<const uint8_t> master, Direction dir, uint16_t epoch_seq,
                      const Random &client_random, const Random &server_random, KeyBlock &out) {
  // Seed layout: epoch_seq big-endian in two bytes, then the server random, then the client
  // random.
  std::array<uint8_t, 2 + 2 * kRandomBytes> seed;
  seed[0] = uint8_t(epoch_seq >> 8);
  seed[1] = uint8_t(epoch_seq);
  std::copy(server_random.begin(), server_random.end(), seed.begin() + 2);
  std::copy(client_random.begin(), client_random.end(), seed.begin() + 2 + kRandomBytes);
  // E.g. a 20-byte MAC key, 16-byte cipher key and 8-byte IV give a 44-byte block, cut in that
  // order.
  const size_t total = mac.key_bytes + bulk.key_bytes + bulk.iv_bytes;
  SecretBytes block = prf(mac.hash, master, dir == Direction::Client ? "client expansion" : "server expansion",
                          seed, total);
  // copy_n below writes exactly iv_bytes into the fixed-size iv, so a cipher whose IV differs from
  // that size is refused.
  if (block.size() != total || bulk.iv_bytes != out.iv.size()) {
    return false;
  }
  out.mac_secret = SecretBytes(block.sub(0, mac.key_bytes));
  SecretBytes key(block.sub(mac.key_bytes, bulk.key_bytes));
  std::copy_n(block.data() + mac.key_bytes + bulk.key_bytes, bulk.iv_bytes, out.iv.begin());
  if (bulk.exportable) {
    // An export cipher's short key-block key becomes the PRF secret that expands it to
    // expanded_bytes.
    key = export_key(mac.hash, key.span(), dir, client_random, server_random, bulk.expanded_bytes);
    if (key.size() != bulk.expanded_bytes) {
      return false;
    }
  }
  out.key = std::move(key);
  return true;
}

uint16_t refresh_epoch(uint16_t seq, uint8_t key_refresh) {
  // With 16 or more, 1 << key_refresh would not fit in 16 bits; 0 is the epoch start when keys
  // never refresh.
  if (key_refresh > 15) {
    return 0;
  }
  const uint16_t n = uint16_t(1u << key_refresh);
  // Rounds seq down to a multiple of 2^key_refresh; e.g. seq 37, key_refresh 3: n = 8, 37 - 37 % 8
  // = 32. key_refresh 0 returns seq itself.
  return uint16_t(seq - seq % n);
}

SecretBytes export_key(Hash h, std::span<const uint8_t> block_key, Direction dir,
                       const Random &client_random, const Random &server_random,
                       size_t expanded_bytes) {
  std::array<uint8_t, 2 * kRandomBytes> seed;
  std::copy(client_random.begin(), client_random.end(), seed.begin());
  std::copy(server_random.begin(), server_random.end(), seed.begin() + kRandomBytes);
  return prf(h, block_key, dir == Direction::Client ? "client write key" : "server write key", seed,
             expanded_bytes);
}

SecretBytes finished_value(Hash h, std::span<const uint8_t> master, Direction dir,
                           std::span<const uint8_t> handshake_messages) {
  // The digest of the handshake messages, not the messages themselves, is the PRF seed.
  const std::vector<uint8_t> hash = digest(h, handshake_messages);
  if (hash.empty()) {
    return {};
  }
  return prf(h, master, dir == Direction::Client ? "client finished" : "server finished", hash,
             kFinishedBytes);
}

}  // namespace cwtls
