// The WTLS send budget under forged ClientHello floods, on a clock the
// program runs (no sockets, no waiting; the floods of
// tests/cwtls/send_budget_flood.h): for each flood, the share of new phones
// that get their first flight at their first ClientHello and within the
// client's resends; a drained address beside 1,000,000 junk ClientHellos a
// second from 1,000,000 random addresses, against its stated bound at every
// step; and the budget's memory. Usage: wtls_send_budget_bench [flight
// bytes, default 585] [seconds of flood before the phones, default 60]
// [seconds of phones, default 60].
#include <cstdio>
#include <cstdlib>

#include "tests/cwtls/send_budget_flood.h"

int main(int argc, char **argv) {
  using cwtls::SendBudgets;
  const size_t flight = argc > 1 ? size_t(std::atol(argv[1])) : 585;
  const std::chrono::seconds warm_up(argc > 2 ? std::atol(argv[2]) : 60);
  const std::chrono::seconds phones_for(argc > 3 ? std::atol(argv[3]) : 60);
  std::printf("first flights of %zu bytes; %lld s of flood, then 50 new phones a second for %lld s\n",
              flight, static_cast<long long>(warm_up.count()),
              static_cast<long long>(phones_for.count()));
  const struct {
    size_t forged;
    double rate;
  } floods[] = {{16384, 12500}, {16384, 15000}, {16384, 19000}, {16384, 25000}, {1000000, 300000}};
  for (const auto &k : floods) {
    const auto f = cwtls_test::forged_flood(k.forged, k.rate, flight, warm_up, phones_for);
    std::printf("%8zu forged addresses, %6.0f ClientHellos/s: %5.1f %% of %zu phones at once, "
                "%5.1f %% within resends\n",
                k.forged, k.rate, 100.0 * double(f.first_try) / double(f.phones), f.phones,
                100.0 * double(f.within_resends) / double(f.phones));
  }
  for (const size_t budgets : {SendBudgets::kSources, size_t(1)}) {
    std::printf("drained address beside 1,000,000 junk ClientHellos/s, %zu budget(s): "
                "%+.0f bytes over its bound at worst\n",
                budgets, cwtls_test::drained_address_excess(budgets, flight, 1000, 1000000, std::chrono::seconds(60)));
  }
  std::printf("memory of the budgets: %zu bytes\n", SendBudgets().memory());
  return 0;
}
