// The kept address table: an address held until its time after its last use
// has passed (looking renews nothing), the least recently used pushed out of
// a full table, a long run at the identity servers' bound against a plain
// list, and one table used from several threads at once.
#include "gateway/core/kept_address_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <list>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/identity/identity_hosts.h"

namespace {

// A clock the kept-address tests move by hand.
uint64_t kept_clock_ms = 0;
uint64_t KeptClock() { return kept_clock_ms; }

in_addr Loopback(uint32_t n) {
  in_addr a{};
  a.s_addr = htonl(0x7f000000u + n);
  return a;
}

// An address is held from its use until an hour after its last use (looking
// renews nothing); a full table forgets the least recently used first.
TEST(KeptAddressTable, HeldAnHourAfterLastUseLeastRecentlyUsedForgottenFirst) {
  kept_clock_ms = 5000;
  KeptAddressTable table(3, kIdentityServerKeepMs, KeptClock);
  const auto held = [&table](std::vector<uint32_t> expected) {
    std::vector<uint32_t> got;
    for (uint32_t n = 1; n <= 5; ++n)
      if (table.Has(Loopback(n))) got.push_back(n);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(table.Count(), expected.size());
  };
  for (uint32_t n : {1, 2, 3, 1, 4}) table.Use(Loopback(n));  // 2 was the least recently used
  held({1, 3, 4});
  kept_clock_ms += kIdentityServerKeepMs - 1;
  held({1, 3, 4});
  table.Use(Loopback(3));
  kept_clock_ms += 1;  // an hour after the first uses
  held({3});
  kept_clock_ms += kIdentityServerKeepMs - 2;  // an hour after its last use, less 1 ms
  held({3});
  kept_clock_ms += 1;
  held({});
  table.Use(Loopback(5));
  table.Clear();
  held({});
}

// At the bound, over a long run of uses, looks and time passing, the table
// holds exactly what a plain least-recently-used list with the same expiry
// holds.
TEST(KeptAddressTable, FullTableAgreesWithAPlainList) {
  kept_clock_ms = 0;
  constexpr uint64_t kKeep = 1000;
  KeptAddressTable table(kIdentityServerAddressesMax, kKeep, KeptClock);
  std::list<std::pair<uint32_t, uint64_t>> model;  // front: most recently used
  std::unordered_map<uint32_t, decltype(model)::iterator> in_model;
  const auto drop_oldest = [&] {
    in_model.erase(model.back().first);
    model.pop_back();
  };
  std::mt19937 random(75);
  int expired = 0;
  int pushed_out = 0;
  for (int step = 0; step < 120000; ++step) {
    // Time runs slowly (the bound pushes addresses out) and fast (they expire) by turns.
    if (random() % ((step / 30000) % 2 ? 2 : 50) == 0) ++kept_clock_ms;
    for (; !model.empty() && kept_clock_ms - model.back().second >= kKeep; ++expired) drop_oldest();
    const uint32_t n = random() % (kIdentityServerAddressesMax + kIdentityServerAddressesMax / 2);
    if (random() % 2) {
      ASSERT_EQ(table.Has(Loopback(n)), in_model.count(n) != 0) << "step " << step;
      continue;
    }
    table.Use(Loopback(n));
    if (in_model.count(n)) model.erase(in_model[n]);
    model.emplace_front(n, kept_clock_ms);
    in_model[n] = model.begin();
    if (model.size() > kIdentityServerAddressesMax) {
      drop_oldest();
      ++pushed_out;
    }
    ASSERT_EQ(table.Count(), model.size()) << "step " << step;
  }
  EXPECT_GT(expired, 1000);
  EXPECT_GT(pushed_out, 1000);
}

// Connection threads and WAP workers use and look at one table at once.
TEST(KeptAddressTable, UsedAndLookedAtFromManyThreads) {
  KeptAddressTable table(64, kIdentityServerKeepMs, KeptClock);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&table, t] {
      for (uint32_t i = 0; i < 20000; ++i) {
        table.Use(Loopback(t * 100 + i % 100));
        table.Has(Loopback((t + 1) % 4 * 100 + i % 100));
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(table.Count(), 64u);
}

}  // namespace
