// The per-address send budget of the manager (see send_budget.h).
#include "cwtls/send_budget.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace cwtls {

void SendBudgets::received(std::uint32_t source, size_t bytes, Clock::time_point now) {
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    return;
  }
  refill(it->second, now);
  // A datagram is at most 64 KiB: no overflow.
  it->second.credit = std::min(kMostCredit, it->second.credit + kFactor * std::int64_t(bytes));
}

bool SendBudgets::take(std::uint32_t source, size_t bytes, Clock::time_point now) {
  Entry *e = entry(source, now);
  if (e == nullptr) {
    ++turned_away_;
    return false;
  }
  if (e->credit < std::int64_t(bytes)) {
    return false;
  }
  e->credit -= std::int64_t(bytes);
  return true;
}

void SendBudgets::completed(std::uint32_t source, size_t flight_bytes, Clock::time_point now) {
  Entry *e = entry(source, now);
  if (e == nullptr) {
    return;
  }
  const std::int64_t bytes = std::int64_t(std::min<size_t>(flight_bytes, size_t(kMostCredit)));
  e->credit = std::min(kMostCredit, e->credit + bytes);
}

std::int64_t SendBudgets::credit(std::uint32_t source, Clock::time_point now) {
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    return kAllowance;
  }
  refill(it->second, now);
  return it->second.credit;
}

std::uint64_t SendBudgets::turned_away_to_report(Clock::time_point now) {
  if (turned_away_ == 0 || (reported_once_ && now - reported_ < std::chrono::seconds(1))) {
    return 0;
  }
  reported_once_ = true;
  reported_ = now;
  return std::exchange(turned_away_, 0);
}

SendBudgets::Entry *SendBudgets::entry(std::uint32_t source, Clock::time_point now) {
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    // A full table is looked through for addresses back at the allowance at
    // most once a second. One below it is never forgotten: it would come
    // back with a fresh allowance, as often as the table could be filled.
    if (entries_.size() >= capacity_ && now - swept_ >= std::chrono::seconds(1)) {
      swept_ = now;
      for (auto e = entries_.begin(); e != entries_.end();) {
        refill(e->second, now);
        e = e->second.credit >= kAllowance ? entries_.erase(e) : std::next(e);
      }
    }
    if (entries_.size() >= capacity_) {
      return nullptr;
    }
    it = entries_.emplace(source, Entry{kAllowance, now, 0}).first;
  }
  refill(it->second, now);
  return &it->second;
}

void SendBudgets::refill(Entry &e, Clock::time_point now) {
  if (e.credit >= kAllowance) {
    // Nothing to add: the refill starts again from the next spending.
    e.refilled = std::max(e.refilled, now);
    e.part = 0;
    return;
  }
  if (now <= e.refilled) {
    return;
  }
  // A whole refill period or more gives the whole allowance; a shorter time
  // its share, computed in a range that cannot overflow (less than one
  // period of ticks times the allowance, plus the part kept from before).
  // What does not make a whole byte is kept for the next look, so that
  // looks however frequent refill as fast as one look would.
  const Clock::duration elapsed = now - e.refilled;
  const Clock::duration period = std::chrono::duration_cast<Clock::duration>(kRefill);
  e.refilled = now;
  if (elapsed >= period) {
    e.credit = kAllowance;
    e.part = 0;
    return;
  }
  const std::int64_t share = elapsed.count() * kAllowance + e.part;
  e.credit += share / period.count();
  e.part = share % period.count();
  if (e.credit >= kAllowance) {
    e.credit = kAllowance;
    e.part = 0;
  }
}

}  // namespace cwtls
