// RC5-32/r key expansion, block encryption and decryption, and CBC, as the
// algorithm was published (magic constants P32 and Q32, three mixing passes
// over the larger of the two word arrays). No state is shared between calls.
#include "cwtls/rc5.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace cwtls {

namespace {

constexpr uint32_t kP32 = 0xB7E15163u;
constexpr uint32_t kQ32 = 0x9E3779B9u;

// The rotation amount is taken mod 32. A zero amount returns x unchanged, because x >> 32 is
// undefined for a 32-bit value.
uint32_t rotl(uint32_t x, uint32_t n) {
  n &= 31u;
  return n == 0 ? x : (x << n) | (x >> (32u - n));
}

// This mirrors rotl. decrypt_block depends on rotr(rotl(x, n), n) == x holding for every n.
uint32_t rotr(uint32_t x, uint32_t n) {
  n &= 31u;
  return n == 0 ? x : (x >> n) | (x << (32u - n));
}

// Reads four bytes as one word, least significant byte first: bytes 01 02 03 04 give 0x04030201.
uint32_t load_le(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

Rc5::Rc5(std::span<const uint8_t> key, int rounds) {
  // On out-of-range arguments the constructor returns before schedule_ is sized, so it stays
  // empty, valid() is false and rounds_ stays 0.
  if (rounds < 0 || rounds > kMaxRounds || key.size() > kMaxKeyBytes) {
    return;
  }
  rounds_ = rounds;
  // c is the key length in words, rounded up and at least 1, so the mixing loop has an l[j] even
  // for an empty key: 5 key bytes give c = 2.
  const size_t c = std::max<size_t>(1, (key.size() + 3) / 4);
  std::vector<uint32_t> l(c, 0);
  // Walks the key from its last byte down, so byte i lands in bits 8*(i%4) of word i/4 and each
  // word is little-endian.
  for (size_t i = key.size(); i-- > 0;) {
    l[i / 4] = (l[i / 4] << 8) + key[i];
  }
  // Two subkeys per round plus the two whitening words: 12 rounds give t = 26.
  const size_t t = 2 * (size_t(rounds) + 1);
  schedule_.resize(t);
  schedule_[0] = kP32;
  for (size_t i = 1; i < t; ++i) {
    schedule_[i] = schedule_[i - 1] + kQ32;
  }
  uint32_t a = 0, b = 0;
  size_t i = 0, j = 0;
  // Runs three passes over the longer of the two arrays. a and b carry each result into the next
  // step, chaining the subkeys and the key words together.
  for (size_t k = 0; k < 3 * std::max(t, c); ++k) {
    a = schedule_[i] = rotl(schedule_[i] + a + b, 3);
    b = l[j] = rotl(l[j] + a + b, a + b);
    i = (i + 1) % t;
    j = (j + 1) % c;
  }
  // l holds words derived from the key and is freed on return, so it is wiped first.
  OPENSSL_cleanse(l.data(), l.size() * sizeof(uint32_t));
}

Rc5::~Rc5() {
  if (!schedule_.empty()) {
    OPENSSL_cleanse(schedule_.data(), schedule_.size() * sizeof(uint32_t));
  }
}

void Rc5::encrypt_block(uint8_t block[kBlockBytes]) const {
  const uint32_t *s = schedule_.data();
  // Whitening uses s[0] and s[1], and round i uses s[2i] and s[2i+1]. The schedule therefore needs
  // 2*(rounds_+1) words.
  uint32_t a = load_le(block) + s[0];
  uint32_t b = load_le(block + 4) + s[1];
  for (int i = 1; i <= rounds_; ++i) {
    a = rotl(a ^ b, b) + s[2 * i];
    b = rotl(b ^ a, a) + s[2 * i + 1];
  }
  store_le(block, a);
  store_le(block + 4, b);
}

void Rc5::decrypt_block(uint8_t block[kBlockBytes]) const {
  const uint32_t *s = schedule_.data();
  uint32_t a = load_le(block);
  uint32_t b = load_le(block + 4);
  // Undoes the rounds last to first, reversing each step: subtract the subkey, rotate right by the
  // other half, then xor.
  for (int i = rounds_; i >= 1; --i) {
    b = rotr(b - s[2 * i + 1], a) ^ a;
    a = rotr(a - s[2 * i], b) ^ b;
  }
  store_le(block, a - s[0]);
  store_le(block + 4, b - s[1]);
}

bool Rc5::cbc_encrypt(std::span<uint8_t> data, const std::array<uint8_t, kBlockBytes> &iv) const {
  if (!valid() || data.size() % kBlockBytes != 0) {
    return false;
  }
  uint8_t chain[kBlockBytes];
  std::memcpy(chain, iv.data(), kBlockBytes);
  for (size_t off = 0; off < data.size(); off += kBlockBytes) {
    uint8_t *block = data.data() + off;
    for (size_t k = 0; k < kBlockBytes; ++k) {
      block[k] ^= chain[k];
    }
    encrypt_block(block);
    // The ciphertext just written becomes the chaining value for the next block.
    std::memcpy(chain, block, kBlockBytes);
  }
  return true;
}

bool Rc5::cbc_decrypt(std::span<uint8_t> data, const std::array<uint8_t, kBlockBytes> &iv) const {
  if (!valid() || data.size() % kBlockBytes != 0) {
    return false;
  }
  uint8_t chain[kBlockBytes];
  uint8_t saved[kBlockBytes];
  std::memcpy(chain, iv.data(), kBlockBytes);
  for (size_t off = 0; off < data.size(); off += kBlockBytes) {
    uint8_t *block = data.data() + off;
    // The ciphertext is saved before decrypt_block overwrites it in place, because it is the
    // chaining value of the following block.
    std::memcpy(saved, block, kBlockBytes);
    decrypt_block(block);
    for (size_t k = 0; k < kBlockBytes; ++k) {
      block[k] ^= chain[k];
    }
    std::memcpy(chain, saved, kBlockBytes);
  }
  return true;
}

}  // namespace cwtls
