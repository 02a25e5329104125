// The manager's per-address send budget on a clock the test runs: the
// refill (a whole allowance after a long quiet, never an overflow, none lost
// to frequent looks), the credit for bytes received and for completed
// handshakes (bounded, never an exemption), and a full table (a drained
// address is never forgotten; new ones wait for room).
#include <gtest/gtest.h>

#include <vector>

#include "cwtls/send_budget.h"

namespace {

using cwtls::Clock;
using cwtls::SendBudgets;
using namespace std::chrono_literals;

constexpr std::uint32_t kSource = 0x0A000001;

TEST(SendBudgetTest, RefillsEvenlyAndToTheAllowanceAfterAnyLongerQuiet) {
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  struct Case {
    const char *name;
    std::chrono::nanoseconds idle;
    std::int64_t credit;
  } cases[] = {
      {"a tenth of the period", 1s, SendBudgets::kAllowance / 10},
      {"half the period", 5s, SendBudgets::kAllowance / 2},
      {"the period", 10s, SendBudgets::kAllowance},
      {"30 days", 30 * 24h, SendBudgets::kAllowance},
      // Nanoseconds whose product with the allowance (2^12), or with what
      // a compiler may fold it into (2^2), is exactly 2^64: a product that
      // wraps around would refill nothing.
      {"2^52 ns (52 days)", std::chrono::nanoseconds(std::int64_t(1) << 52),
       SendBudgets::kAllowance},
      {"2^62 ns (146 years)", std::chrono::nanoseconds(std::int64_t(1) << 62),
       SendBudgets::kAllowance},
  };
  for (const auto &k : cases) {
    SendBudgets b;
    ASSERT_TRUE(b.take(kSource, SendBudgets::kAllowance, t0)) << k.name;
    EXPECT_EQ(b.credit(kSource, t0), 0) << k.name;
    const Clock::time_point later = t0 + std::chrono::duration_cast<Clock::duration>(k.idle);
    EXPECT_EQ(b.credit(kSource, later), k.credit) << k.name;
    // The whole allowance once more, no more.
    EXPECT_TRUE(b.take(kSource, size_t(k.credit), later)) << k.name;
    EXPECT_FALSE(b.take(kSource, 1, later)) << k.name;
  }
}

TEST(SendBudgetTest, CreditForBytesReceivedAndCompletedHandshakesIsBounded) {
  const Clock::time_point t = Clock::time_point{} + 1000h;
  SendBudgets b;
  // An address not sent to yet earns nothing by sending.
  b.received(kSource, 1000, t);
  EXPECT_EQ(b.credit(kSource, t), SendBudgets::kAllowance);
  ASSERT_TRUE(b.take(kSource, 4000, t));
  EXPECT_EQ(b.credit(kSource, t), 96);
  b.received(kSource, 100, t);
  EXPECT_EQ(b.credit(kSource, t), 96 + 3 * 100);
  b.completed(kSource, 600, t);
  EXPECT_EQ(b.credit(kSource, t), 996);
  // However many bytes arrive and handshakes complete, the credit stays
  // within the most, and is spent like any other.
  for (int i = 0; i < 100; ++i) {
    b.received(kSource, 1400, t);
    b.completed(kSource, 900, t);
  }
  b.completed(kSource, size_t(1) << 40, t);
  EXPECT_EQ(b.credit(kSource, t), SendBudgets::kMostCredit);
  EXPECT_TRUE(b.take(kSource, size_t(SendBudgets::kMostCredit), t));
  EXPECT_FALSE(b.take(kSource, 1, t));
  // Another address has a budget of its own.
  EXPECT_TRUE(b.take(kSource + 1, size_t(SendBudgets::kAllowance), t));
}

// However often an address is looked at (every datagram from it, forged
// ones too), the refill is the same as for one look at the end.
TEST(SendBudgetTest, FrequentLooksRefillAsFastAsOne) {
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  for (const std::chrono::microseconds step : {1000us, 2400us, 7003us}) {
    SendBudgets b;
    ASSERT_TRUE(b.take(kSource, SendBudgets::kAllowance, t0));
    Clock::time_point t = t0;
    for (; t + step <= t0 + SendBudgets::kRefill / 2; t += step) {
      b.received(kSource, 0, t);
    }
    EXPECT_EQ(b.credit(kSource, t0 + SendBudgets::kRefill / 2), SendBudgets::kAllowance / 2)
        << "a look every " << step.count() << " us";
    for (t = t0 + SendBudgets::kRefill / 2; t < t0 + SendBudgets::kRefill; t += step) {
      b.credit(kSource, t);
    }
    EXPECT_EQ(b.credit(kSource, t0 + SendBudgets::kRefill), SendBudgets::kAllowance)
        << "a look every " << step.count() << " us";
  }
}

// The table filled with addresses that were each sent a flight; an attacker
// forges ClientHellos under a victim's address, drained already, one a
// millisecond, while fresh addresses keep arriving. The victim gets no more
// than the bound (the most credit, 3 bytes a byte received, the allowance
// per refill period); a fresh address gets nothing while the table has no
// room, and a place once addresses in it are back at their allowance;
// what was turned away is reported once a second at most. The table of one
// leaves no choice of what to forget but the victim.
TEST(SendBudgetTest, AFullTableNeverForgetsADrainedAddress) {
  constexpr size_t kFlight = 585;  // RSA with a 1,024-bit certificate
  constexpr size_t kHello = 44;
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  for (const size_t capacity : {SendBudgets::kSources, size_t(1)}) {
    SendBudgets b(capacity);
    std::uint32_t fresh = 0x0B000000;
    for (size_t i = 1; i < capacity; ++i) {
      ASSERT_TRUE(b.take(fresh++, kFlight, t0));
    }
    std::int64_t out = 0;
    std::int64_t in = 0;
    while (b.take(kSource, kFlight, t0)) {
      out += kFlight;
    }
    EXPECT_FALSE(b.take(fresh, kFlight, t0)) << "no room for a new address in " << capacity;

    const auto run = 60s;
    size_t admitted = 0;
    size_t refused = 1;
    std::uint64_t reported = 0;
    std::vector<Clock::time_point> reports;
    for (Clock::time_point t = t0; t < t0 + run; t += 1ms) {
      b.received(kSource, kHello, t);
      in += kHello;
      if (b.take(kSource, kFlight, t)) {
        out += kFlight;
      }
      if (b.take(++fresh, kFlight, t)) {
        ++admitted;
      } else {
        ++refused;
      }
      if (const std::uint64_t n = b.turned_away_to_report(t)) {
        reported += n;
        reports.push_back(t);
      }
    }
    const std::int64_t bound = SendBudgets::kMostCredit + SendBudgets::kFactor * in +
                               SendBudgets::kAllowance * (run / SendBudgets::kRefill);
    EXPECT_LE(out, bound) << "x" << double(out) / double(in) << " bytes out per byte in, a table of " << capacity;
    // Only the full-size table has addresses that get back to the allowance
    // (the victim never does).
    EXPECT_EQ(admitted > 0, capacity > 1) << admitted << " fresh addresses admitted to " << capacity;
    // Every one turned away is reported (all but those since the last
    // report), and reports are a second apart at least.
    EXPECT_FALSE(reports.empty()) << capacity;
    EXPECT_LE(reported, refused) << capacity;
    EXPECT_GE(reported + 1000, refused) << capacity;
    for (size_t i = 1; i < reports.size(); ++i) {
      EXPECT_GE(reports[i] - reports[i - 1], 1s) << capacity;
    }
  }
}

}  // namespace
