// The per-address send budget of the manager (see send_budget.h).
#include "cwtls/send_budget.h"

#include <algorithm>
#include <random>
#include <utility>

#include "cwtls/crypto_context.h"

namespace cwtls {

namespace {

constexpr Clock::rep kPeriod = std::chrono::duration_cast<Clock::duration>(SendBudgets::kRefill).count();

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

std::int64_t SendBudgets::allowance(const Budget &b, Clock::time_point now) {
  const Clock::rep owed_time = b.whole_at - now.time_since_epoch().count();
  if (owed_time <= 0) {
    return kAllowance;
  }
  // What is owed is at most one period (a datagram spends at most the
  // allowance there is), so the product stays small; rounded up, so the
  // refill is never faster than the allowance per period.
  const Clock::rep t = std::min(owed_time, kPeriod);
  return kAllowance - (t * kAllowance + kPeriod - 1) / kPeriod;
}

std::int64_t SendBudgets::earned(Budget &b, Clock::time_point now) {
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
  const std::int64_t room = kMostCredit - allowance(b, now);
  const std::int64_t add = kFactor * std::int64_t(std::min<size_t>(bytes, size_t(kMostCredit)));
  b.earned = std::uint16_t(std::min(room, earned(b, now) + add));
}

bool SendBudgets::take(std::uint32_t source, size_t bytes, Clock::time_point now) {
  Budget &b = budgets_[index(source)];
  const bool holds = b.holder == source;
  const std::int64_t a = allowance(b, now);
  const std::int64_t e = holds ? earned(b, now) : 0;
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
    // the period, rounded up.
    const Clock::rep from = std::max<Clock::rep>(b.whole_at, now.time_since_epoch().count());
    b.whole_at = from + (from_allowance * kPeriod + kAllowance - 1) / kAllowance;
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
  const std::int64_t room = kMostCredit - allowance(b, now);
  const std::int64_t add = std::int64_t(std::min<size_t>(flight_bytes, size_t(kMostCredit)));
  b.earned = std::uint16_t(std::min(room, earned(b, now) + add));
}

std::int64_t SendBudgets::credit(std::uint32_t source, Clock::time_point now) {
  Budget &b = budgets_[index(source)];
  return allowance(b, now) + (b.holder == source ? earned(b, now) : 0);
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
