// MM1 submission throttle (placeholder until it is built: every submission
// passes); the settings and their readers are here already.
#include "gateway/core/mm1_throttle.h"

#include <atomic>
#include <memory>

namespace {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;
constexpr uint64_t kDefaultTimeoutSeconds = 120;

std::atomic<std::shared_ptr<const MM1Settings>> current{std::make_shared<const MM1Settings>()};

uint64_t Digits(std::string_view text, size_t& pos) {
  uint64_t n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (n < kMaxU32 * 1000) n = n * 10 + static_cast<uint64_t>(text[pos] - '0');
    ++pos;
  }
  return n;
}

uint32_t Saturate(uint64_t n) { return static_cast<uint32_t>(n > kMaxU32 ? kMaxU32 : n); }

}  // namespace

MM1Settings GetMM1Settings() { return *current.load(); }

void SetMM1Settings(const MM1Settings& settings) { current.store(std::make_shared<const MM1Settings>(settings)); }

uint32_t MM1IntervalFromLimit(std::string_view value) {
  size_t pos = 0;
  const uint64_t requests = Digits(value, pos);
  if (pos == 0 || requests == 0) return 0;
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
  uint64_t seconds = 0;
  if (pos < value.size() && value[pos] == '/') {
    ++pos;
    seconds = Digits(value, pos);
  }
  if (seconds == 0) seconds = 1;
  return Saturate(seconds * 1000 / requests);
}

uint32_t MM1TimeoutFromSetting(std::string_view value) {
  size_t pos = 0;
  uint64_t seconds = Digits(value, pos);
  if (seconds == 0) seconds = kDefaultTimeoutSeconds;
  return Saturate(seconds * 1000);
}

int MM1CheckSubmit() { return 1; }
