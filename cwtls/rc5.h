// RC5-32 (64-bit blocks) with a variable round count, and its CBC mode
// without padding. OpenSSL as packaged here has no RC5, so the cipher is
// written here. A key schedule is read-only once made: one may serve many
// threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cwtls {

class Rc5 {
 public:
  static constexpr size_t kBlockBytes = 8;
  static constexpr int kMaxRounds = 255;
  static constexpr size_t kMaxKeyBytes = 255;

  // Expands key (0..255 bytes) for rounds (0..255) rounds; out-of-range
  // arguments leave the schedule empty (valid() false).
  Rc5(std::span<const uint8_t> key, int rounds);
  ~Rc5();
  Rc5(const Rc5 &) = delete;
  Rc5 &operator=(const Rc5 &) = delete;

  bool valid() const { return !schedule_.empty(); }

  // One block, in place; bytes go into the words little-endian.
  void encrypt_block(uint8_t block[kBlockBytes]) const;
  void decrypt_block(uint8_t block[kBlockBytes]) const;

  // CBC over data (a multiple of 8 bytes), in place, from iv; false when the
  // length is not a whole number of blocks or the schedule is empty.
  bool cbc_encrypt(std::span<uint8_t> data, const std::array<uint8_t, kBlockBytes> &iv) const;
  bool cbc_decrypt(std::span<uint8_t> data, const std::array<uint8_t, kBlockBytes> &iv) const;

 private:
  int rounds_ = 0;
  std::vector<uint32_t> schedule_;
};

}  // namespace cwtls
