// SecretBytes: a byte buffer for key material that wipes itself (on
// destruction, on assignment, on resize) so no secret outlives its owner in
// freed memory. Not shared between threads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace cwtls {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> s) : bytes_(s.begin(), s.end()) {}
  SecretBytes(std::vector<uint8_t> &&v) : bytes_(std::move(v)) {}
  SecretBytes(const SecretBytes &o) : bytes_(o.bytes_) {}
  SecretBytes(SecretBytes &&o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes &operator=(const SecretBytes &o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes &operator=(SecretBytes &&o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void wipe() {
    if (!bytes_.empty()) {
      OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    bytes_.clear();
  }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t *data() { return bytes_.data(); }
  const uint8_t *data() const { return bytes_.data(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::span<const uint8_t> first(size_t n) const { return span().first(n); }
  std::span<const uint8_t> sub(size_t off, size_t n) const { return span().subspan(off, n); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace cwtls
