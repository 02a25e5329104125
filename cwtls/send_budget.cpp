// The per-address send budget of the manager (see send_budget.h).
#include "cwtls/send_budget.h"

#include <algorithm>
#include <iterator>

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
  Entry &e = entry(source, now);
  if (e.credit < std::int64_t(bytes)) {
    return false;
  }
  e.credit -= std::int64_t(bytes);
  return true;
}

void SendBudgets::completed(std::uint32_t source, size_t flight_bytes, Clock::time_point now) {
  Entry &e = entry(source, now);
  const std::int64_t bytes = std::int64_t(std::min<size_t>(flight_bytes, size_t(kMostCredit)));
  e.credit = std::min(kMostCredit, e.credit + bytes);
}

std::int64_t SendBudgets::credit(std::uint32_t source, Clock::time_point now) {
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    return kAllowance;
  }
  refill(it->second, now);
  return it->second.credit;
}

SendBudgets::Entry &SendBudgets::entry(std::uint32_t source, Clock::time_point now) {
  auto it = entries_.find(source);
  if (it == entries_.end()) {
    // The whole table is looked through at most once a second; in between a
    // full table gives up any one entry.
    if (entries_.size() >= kSources && now - swept_ >= std::chrono::seconds(1)) {
      swept_ = now;
      for (auto e = entries_.begin(); e != entries_.end();) {
        refill(e->second, now);
        e = e->second.credit >= kAllowance ? entries_.erase(e) : std::next(e);
      }
    }
    if (entries_.size() >= kSources) {
      entries_.erase(entries_.begin());
    }
    it = entries_.emplace(source, Entry{kAllowance, now}).first;
  }
  refill(it->second, now);
  return it->second;
}

void SendBudgets::refill(Entry &e, Clock::time_point now) {
  if (e.credit < kAllowance && now > e.refilled) {
    // A whole refill period or more gives the whole allowance; a shorter
    // time its share, computed in a range that cannot overflow (less than
    // one period of ticks times the allowance).
    const Clock::duration elapsed = now - e.refilled;
    const Clock::duration period = std::chrono::duration_cast<Clock::duration>(kRefill);
    e.credit = elapsed >= period
                   ? kAllowance
                   : std::min(kAllowance, e.credit + elapsed.count() * kAllowance / period.count());
  }
  e.refilled = now;
}

}  // namespace cwtls
