// The manager's per-address send budget on a clock the test runs: the
// refill (a whole allowance after a long quiet, never an overflow), and the
// credit for bytes received and for completed handshakes (bounded, never an
// exemption).
#include <gtest/gtest.h>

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

}  // namespace
