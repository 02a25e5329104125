// The manager's per-address send budget on a clock the test runs: the
// refill (a whole allowance after a long quiet, never an overflow, none lost
// to frequent looks), the credit for bytes received and for completed
// handshakes (bounded, never an exemption), earnings spent only by the
// address that earned them where addresses share a budget, a drained
// address within its bound beside junk from others, refusals reported once
// a minute, and new phones served through forged ClientHello floods.
#include <gtest/gtest.h>

#include <vector>

#include "cwtls/send_budget.h"
#include "tests/cwtls/send_budget_flood.h"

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

// Addresses that share a budget (a table of one, which every address
// shares) share its allowance, but what one earns only that one spends;
// another sent to takes the holder's place only when the holder's earnings
// are spent, and a completed handshake takes it at once.
TEST(SendBudgetTest, EarningsAreSpentOnlyByTheAddressThatEarnedThem) {
  constexpr std::uint32_t kA = 0x0A000001, kB = 0x0A000002, kC = 0x0A000003;
  const Clock::time_point t = Clock::time_point{} + 1000h;
  SendBudgets b(1);
  ASSERT_TRUE(b.take(kA, 4000, t));
  b.received(kA, 1000, t);
  b.received(kB, 1000, t);  // not sent to: earns nothing
  EXPECT_EQ(b.credit(kA, t), 96 + 3000);
  EXPECT_EQ(b.credit(kB, t), 96);
  EXPECT_FALSE(b.take(kB, 97, t));
  EXPECT_TRUE(b.take(kB, 96, t));
  // B was sent to, but A's earnings are unspent: A keeps them and its place.
  b.received(kB, 1000, t);
  EXPECT_EQ(b.credit(kB, t), 0);
  EXPECT_EQ(b.credit(kA, t), 3000);
  EXPECT_TRUE(b.take(kA, 3000, t));
  EXPECT_FALSE(b.take(kA, 1, t));
  // A's earnings spent: the next address sent to holds the budget.
  const Clock::time_point later = t + 1s;
  EXPECT_EQ(b.credit(kB, later), 409);
  ASSERT_TRUE(b.take(kB, 9, later));
  b.received(kA, 1000, later);
  b.received(kB, 100, later);
  EXPECT_EQ(b.credit(kA, later), 400);
  EXPECT_EQ(b.credit(kB, later), 400 + 300);
  // A completed handshake proves C's address: C holds the budget, B's
  // earnings are gone.
  b.completed(kC, 585, later);
  EXPECT_EQ(b.credit(kC, later), 400 + 585);
  EXPECT_EQ(b.credit(kB, later), 400);
}

// ClientHellos forged under a drained address, one a millisecond, beside
// junk ClientHellos of 1,400 bytes from 1,000 random addresses and a
// neighbour whose handshakes complete: what goes to the drained address stays within
// its bound (the most credit, 3 bytes a byte received from it, the
// allowance per refill period) at every step, whether it has its budget to
// itself or shares it with all of them.
TEST(SendBudgetTest, ADrainedAddressStaysWithinItsBoundBesideJunkFromOthers) {
  constexpr size_t kFlight = 585;  // RSA with a 1,024-bit certificate
  for (const size_t budgets : {SendBudgets::kSources, size_t(64), size_t(1)}) {
    EXPECT_LE(cwtls_test::drained_address_excess(budgets, kFlight, 5, 1000, 60s), 0.0)
        << "bytes over the bound, " << budgets << " budget(s)";
  }
}

// Refused datagrams are all counted and reported, the first time at once,
// then once a minute at most.
TEST(SendBudgetTest, RefusalsAreReportedOnceAMinute) {
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  SendBudgets b;
  ASSERT_TRUE(b.take(kSource, size_t(SendBudgets::kAllowance), t0));
  EXPECT_EQ(b.refused_to_report(t0), 0u);
  std::uint64_t refused = 0, reported = 0;
  std::vector<Clock::time_point> reports;
  for (Clock::time_point t = t0; t < t0 + 300s; t += 10ms) {
    refused += b.take(kSource, 1000, t) ? 0 : 1;
    if (const std::uint64_t n = b.refused_to_report(t)) {
      reported += n;
      reports.push_back(t);
    }
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], t0);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i] - reports[i - 1], SendBudgets::kReportEvery);
  }
  EXPECT_EQ(reports.size(), 5u);
  EXPECT_LE(reported, refused);
  EXPECT_GE(reported + 6000, refused);  // all but those of the last minute
  EXPECT_EQ(b.refused_to_report(t0 + 301s), refused - reported);
}

// Forged ClientHellos (40 bytes each) from many addresses in turn, each
// answered by a first flight while the budget allows. Once it has run long
// enough for the budgets of the forged addresses to be drained, new phones
// arrive, 50 a second: nearly all of them get their first flight at their
// first ClientHello. The budgets' memory is fixed and small.
struct Flood {
  size_t forged;
  double per_second;
  std::chrono::seconds before_phones, phones_for;
  double served;  // the least share of new phones served
};

void expect_served(const Flood &k) {
  constexpr size_t kFlight = 585;  // RSA with a 1,024-bit certificate
  const auto f = cwtls_test::forged_flood(k.forged, k.per_second, kFlight, k.before_phones, k.phones_for, 1);
  ASSERT_EQ(f.phones, size_t(k.phones_for / 20ms));
  EXPECT_GE(double(f.first_try), k.served * double(f.phones))
      << f.first_try << " of " << f.phones << " new phones served beside " << k.forged
      << " forged addresses at " << k.per_second << " ClientHellos/s";
}

TEST(SendBudgetTest, NewAddressesGetTheirFirstFlightThrough16384ForgedAddresses) {
  // Each forged address drains its budget within about 30 s.
  expect_served({16384, 19000, 45s, 20s, 0.95});
  expect_served({16384, 25000, 45s, 20s, 0.95});
  EXPECT_LT(SendBudgets().memory(), size_t(16) << 20);
}

TEST(SendBudgetTest, NewAddressesGetTheirFirstFlightThroughAMillionForgedAddresses) {
  expect_served({1000000, 300000, 20s, 6s, 0.90});
}

}  // namespace
