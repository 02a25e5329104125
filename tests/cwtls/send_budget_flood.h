// Forged ClientHello floods against the send budget on a clock the caller
// runs, for its unit test and its benchmark: forged addresses each sending
// 40-byte ClientHellos in turn, every one answered by a first flight when
// the budget allows, while new phones arrive, each from an address of its
// own, and resend their ClientHello 1, 2 and 4 s apart until a flight goes
// out; and a drained address beside junk from random addresses and a
// neighbour, measured against its stated bound at every step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "cwtls/send_budget.h"

namespace cwtls_test {

// A fixed sequence of addresses (xorshift).
struct AddressSequence {
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return std::uint32_t(s >> 16);
  }
};

struct FloodFigures {
  size_t phones = 0;
  size_t first_try = 0;       // a flight for the first ClientHello
  size_t within_resends = 0;  // for the first or one of its resends
};

// forged addresses send rate ClientHellos a second in turn; after warm_up,
// 50 new phones a second arrive for phones_for, each sending tries
// ClientHellos at most (the first and its resends). (Time runs in plain
// ticks: the tests' own code is built without optimisation.)
inline FloodFigures forged_flood(size_t forged, double rate, size_t flight, std::chrono::seconds warm_up,
                                 std::chrono::seconds phones_for, int tries = 4) {
  using cwtls::Clock;
  using namespace std::chrono_literals;
  constexpr size_t kHello = 40;
  constexpr Clock::rep kPhoneEvery = std::chrono::nanoseconds(20ms).count();
  constexpr Clock::rep kSecond = std::chrono::nanoseconds(1s).count();
  cwtls::SendBudgets b;
  AddressSequence r;
  std::vector<std::uint32_t> addresses(forged);
  for (auto &a : addresses) {
    a = r.next();
  }
  struct Phone {
    std::uint32_t address;
    Clock::rep next;
    int tries;
  };
  std::vector<Phone> waiting;
  FloodFigures f;
  const Clock::rep t0 = std::chrono::nanoseconds(1000h).count();
  const Clock::rep end = t0 + std::chrono::nanoseconds(warm_up + phones_for).count();
  const Clock::rep step = Clock::rep(1e9 / rate);
  Clock::rep next_phone = t0 + std::chrono::nanoseconds(warm_up).count();
  size_t turn = 0;
  // Past the end while resends are due.
  for (Clock::rep t = t0; t < end || !waiting.empty(); t += step) {
    const Clock::time_point now{Clock::duration(t)};
    const std::uint32_t a = addresses[turn];
    turn = turn + 1 == forged ? 0 : turn + 1;
    b.received(a, kHello, now);
    b.take(a, flight, now);
    for (; t < end && t >= next_phone; next_phone += kPhoneEvery) {
      waiting.push_back({r.next(), next_phone, 0});
      ++f.phones;
    }
    for (size_t i = 0; i < waiting.size();) {
      Phone &p = waiting[i];
      if (t >= p.next) {
        b.received(p.address, kHello, now);
        if (b.take(p.address, flight, now)) {
          f.first_try += p.tries == 0;
          ++f.within_resends;
          p.tries = tries;
        } else if (++p.tries < tries) {
          p.next = t + (kSecond << (p.tries - 1));
        }
        if (p.tries >= tries) {
          p = waiting.back();
          waiting.pop_back();
          continue;
        }
      }
      ++i;
    }
  }
  return f;
}

// ClientHellos forged under a drained address, one a millisecond, beside
// junk_per_ms junk ClientHellos of 1,400 bytes from junk_addresses random
// addresses (each answered when the budget allows, so that their senders
// come to hold budgets and earn) and a neighbour whose handshakes complete,
// one every 100 ms, in a table of budgets budgets; the most by which what
// went to the drained address exceeded kMostCredit + kFactor x the bytes
// received from it + kAllowance per kRefill at any step (negative: the least
// room left).
inline double drained_address_excess(size_t budgets, size_t flight, int junk_per_ms, size_t junk_addresses,
                                     std::chrono::seconds seconds) {
  using cwtls::Clock;
  using cwtls::SendBudgets;
  using namespace std::chrono_literals;
  constexpr std::uint32_t kDrained = 0x0A000001;
  constexpr std::uint32_t kNeighbour = 0x0A000002;
  constexpr size_t kHello = 44;
  SendBudgets b(budgets);
  AddressSequence r;
  std::vector<std::uint32_t> junk(junk_addresses);
  for (auto &a : junk) {
    a = r.next();
  }
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  std::int64_t out = 0, in = 0;
  while (b.take(kDrained, flight, t0)) {
    out += std::int64_t(flight);
  }
  double worst = -1e18;
  for (Clock::time_point t = t0; t < t0 + seconds; t += 1ms) {
    for (int j = 0; j < junk_per_ms; ++j) {
      const std::uint32_t a = junk[r.next() % junk.size()];
      b.received(a, 1400, t);
      b.take(a, flight, t);
    }
    if ((t - t0) % 100ms == 0ms) {
      b.received(kNeighbour, kHello, t);
      if (b.take(kNeighbour, flight, t)) {
        b.completed(kNeighbour, flight, t);
      }
    }
    b.received(kDrained, kHello, t);
    in += std::int64_t(kHello);
    if (b.take(kDrained, flight, t)) {
      out += std::int64_t(flight);
    }
    const double bound =
        double(SendBudgets::kMostCredit + SendBudgets::kFactor * in) +
        double(SendBudgets::kAllowance) * std::chrono::duration<double>(t - t0).count() /
            std::chrono::duration<double>(SendBudgets::kRefill).count();
    worst = std::max(worst, double(out) - bound);
  }
  return worst;
}

}  // namespace cwtls_test
