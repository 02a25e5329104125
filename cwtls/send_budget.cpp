// The per-address send budget of the manager (see send_budget.h).
#include "cwtls/send_budget.h"

#include <algorithm>
#include <random>
#include <utility>

#include "cwtls/crypto_context.h"

namespace cwtls {

namespace {

// n rounds of SipHash over its state (plain shifts, no helper calls: the
// hash runs for every datagram, also in unoptimised builds).
void sip_rounds(std::uint64_t &v0, std::uint64_t &v1, std::uint64_t &v2, std::uint64_t &v3, int n) {
  for (int i = 0; i < n; ++i) {
    v0 += v1;
    v1 = (v1 << 13 | v1 >> 51) ^ v0;
    v0 = v0 << 32 | v0 >> 32;
    v2 += v3;
    v3 = (v3 << 16 | v3 >> 48) ^ v2;
    v0 += v3;
    v3 = (v3 << 21 | v3 >> 43) ^ v0;
    v2 += v1;
    v1 = (v1 << 17 | v1 >> 47) ^ v2;
    v2 = v2 << 32 | v2 >> 32;
  }
}

// SipHash-2-4 of the four bytes of an address under a 128-bit key.
std::uint64_t keyed_hash(const std::uint64_t key[2], std::uint32_t address) {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key[1] ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key[1] ^ 0x7465646279746573ULL;
  // The one block: the four bytes (little-endian) and the length on top.
  const std::uint64_t block = std::uint64_t(4) << 56 | address;
  v3 ^= block;
  sip_rounds(v0, v1, v2, v3, 2);
  v0 ^= block;
  v2 ^= 0xff;
  sip_rounds(v0, v1, v2, v3, 4);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

SendBudgets::SendBudgets(size_t budgets) : budgets_(std::max<size_t>(budgets, 1)) {
  if (!random_bytes(reinterpret_cast<unsigned char *>(key_), sizeof key_)) {
    std::random_device device;
    for (std::uint64_t &k : key_) {
      k = std::uint64_t(device()) << 32 | device();
    }
  }
}

size_t SendBudgets::index(std::uint32_t source) const {
  // The hash's top 32 bits scaled to the number of budgets.
  return size_t(((keyed_hash(key_, source) >> 32) * std::uint64_t(budgets_.size())) >> 32);
}

namespace {

constexpr std::int64_t kMostUnits = (std::int64_t(1) << 48) - 1;

// now in units since the clock's epoch (from 2,000 years on, the most that
// 48 bits hold).
std::int64_t units(Clock::time_point now, std::int64_t per_second) {
  const Clock::duration d = now.time_since_epoch();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  if (whole.count() >= kMostUnits / per_second) {
    return kMostUnits;
  }
  return whole.count() * per_second + rest.count() * per_second / 1000000000;
}

std::int64_t whole_at(std::uint16_t high, std::uint32_t low) { return std::int64_t(high) << 32 | low; }

}  // namespace

std::int64_t SendBudgets::allowance(const Budget &b, std::int64_t now) {
  const std::int64_t owed = whole_at(b.whole_at_high, b.whole_at_low) - now;
  if (owed <= 0) {
    return kAllowance;
  }
  // A datagram spends at most the allowance there is: at most a whole
  // allowance is owed. A part of a byte owed counts as a byte.
  return kAllowance - std::min(kAllowance, (owed + kUnitsPerByte - 1) / kUnitsPerByte);
}

std::int64_t SendBudgets::earned(Budget &b, std::int64_t now) {
  const std::int64_t room = kMostCredit - allowance(b, now);
  if (b.earned > room) {
    b.earned = std::uint16_t(room);
  }
  return b.earned;
}

void SendBudgets::received(std::uint32_t source, size_t bytes, Clock::time_point now) {
  Budget &b = budgets_[index(source)];
  if (b.holder != source) {
    return;
  }
  const std::int64_t u = units(now, kUnitsPerSecond);
  const std::int64_t room = kMostCredit - allowance(b, u);
  const std::int64_t add = kFactor * std::int64_t(std::min<size_t>(bytes, size_t(kMostCredit)));
  b.earned = std::uint16_t(std::min(room, earned(b, u) + add));
}

bool SendBudgets::take(std::uint32_t source, size_t bytes, Clock::time_point now) {
  Budget &b = budgets_[index(source)];
  const std::int64_t u = units(now, kUnitsPerSecond);
  const bool holds = b.holder == source;
  const std::int64_t a = allowance(b, u);
  const std::int64_t e = holds ? earned(b, u) : 0;
  if (bytes > size_t(kMostCredit) || a + e < std::int64_t(bytes)) {
    ++refused_;
    return false;
  }
  const std::int64_t from_earned = std::min(e, std::int64_t(bytes));
  const std::int64_t from_allowance = std::int64_t(bytes) - from_earned;
  if (holds) {
    b.earned = std::uint16_t(e - from_earned);
  } else if (b.earned == 0) {
    // The holder has nothing to lose: the address sent to takes its place.
    b.holder = source;
  }
  if (from_allowance > 0) {
    // The time the allowance is whole again moves on by the bytes' share of
    // the period (kept within 48 bits, which the clock reaches after 2,000
    // years).
    const std::int64_t from = std::max(whole_at(b.whole_at_high, b.whole_at_low), u);
    const std::int64_t to = std::min(kMostUnits, from + from_allowance * kUnitsPerByte);
    b.whole_at_high = std::uint16_t(to >> 32);
    b.whole_at_low = std::uint32_t(to);
  }
  return true;
}

void SendBudgets::completed(std::uint32_t source, size_t flight_bytes, Clock::time_point now) {
  Budget &b = budgets_[index(source)];
  if (b.holder != source) {
    // A completed handshake proves its address: it holds the budget from now
    // on, and what the one before earned is gone.
    b.holder = source;
    b.earned = 0;
  }
  const std::int64_t u = units(now, kUnitsPerSecond);
  const std::int64_t room = kMostCredit - allowance(b, u);
  const std::int64_t add = std::int64_t(std::min<size_t>(flight_bytes, size_t(kMostCredit)));
  b.earned = std::uint16_t(std::min(room, earned(b, u) + add));
}

std::int64_t SendBudgets::credit(std::uint32_t source, Clock::time_point now) {
  Budget &b = budgets_[index(source)];
  const std::int64_t u = units(now, kUnitsPerSecond);
  return allowance(b, u) + (b.holder == source ? earned(b, u) : 0);
}

std::uint64_t SendBudgets::refused_to_report(Clock::time_point now) {
  if (refused_ == 0 || (reported_once_ && now - reported_ < kReportEvery)) {
    return 0;
  }
  reported_once_ = true;
  reported_ = now;
  return std::exchange(refused_, 0);
}

size_t SendBudgets::memory() const { return sizeof *this + budgets_.capacity() * sizeof(Budget); }

}  // namespace cwtls
