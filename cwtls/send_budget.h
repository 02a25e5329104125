// The manager's send budget: what the server may send toward handshakes that
// have not completed, per source IPv4 address (all its ports together).
//
// WTLS has no cookie exchange, so a first flight cannot wait for proof that
// its address receives what is sent to it; what an address may get is
// bounded instead. An address has an allowance of kAllowance bytes, which
// refills evenly over kRefill; each byte received from it adds kFactor bytes;
// a handshake from it that completes (its client's Finished verified) gives
// back the bytes of that handshake's first flight. Its credit never exceeds
// kMostCredit. So whatever anyone sends under an address's name, the bytes
// that go to that address toward unfinished handshakes stay within
// kMostCredit + kFactor x the bytes received + kAllowance per kRefill +
// the first flights of the handshakes that completed from it.
//
// There is no table of addresses that could fill up: the budgets are a fixed
// array of kSources, and an address's budget is the one a keyed hash of the
// address names (SipHash under a key drawn at random per object, so that no
// sender can tell which addresses share a budget, nor aim forgeries at
// another's). Nothing is ever forgotten or swept; the memory is fixed
// (memory(), 15 MiB).
//
// Addresses that share a budget share its two parts differently:
// - The allowance is the budget's, one for all the addresses that share it:
//   where several draw on it each gets less, never more. Forged ClientHellos
//   drain only the budgets their addresses hash to, so a new phone is
//   refused only where its budget is shared with forged addresses busy
//   enough to keep it drained. Beside 16,384 of them, about 1 new phone in
//   100 is refused its first ClientHello's flight; beside 1,000,000 sending
//   300,000 a second, 1 in 65 (flights of 585 bytes) or 1 in 11 (846 bytes);
//   most of those get it at a resend (bench/wtls_send_budget_bench).
// - What is earned (kFactor x bytes received, flights of completed
//   handshakes) belongs to one address, the budget's holder, and only the
//   holder spends it; bytes from any other address earn nothing there, and
//   a new holder starts with nothing. So junk from addresses that share an
//   address's budget never pays for flights to that address. The holder is
//   the address last sent to from the budget, except that one with earnings
//   unspent keeps its place against addresses merely sent to (forged ones
//   may be); a handshake that completes proves its address and makes it the
//   holder at once. The cost, only ever less sent: a holder that loses its
//   place loses its earnings, and while an address that earned and spends
//   nothing holds a budget, the others there earn only by completing
//   handshakes.
// The holder spends its earnings before the shared allowance; its credit is
// the allowance plus its earnings, these counted only up to kMostCredit less
// the allowance (cut down whenever the holder is looked at).
//
// So the bound holds for each address, however many share its budget: what
// goes to it is what it drew from the allowance, at most all the budget's
// allowance ever gave (kAllowance at first, kAllowance per kRefill after),
// plus what it spent of its own earnings, at most what it earned; and at any
// time its credit is at most kMostCredit, so the same holds from any moment
// on.
//
// The allowance is kept as the time at which it is whole again: spending
// pushes that time on by the bytes' share of kRefill (exactly: time counts in
// units of which a byte takes a whole number), and looks change nothing, so
// however often an address is looked at, the refill is the same as for one
// look.
//
// Time comes from the caller, so that tests can run the clock as they like.
// Not thread-safe: the manager calls it under a lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cwtls/server_objects.h"

namespace cwtls {

class SendBudgets {
 public:
  static constexpr std::int64_t kAllowance = 4096;
  static constexpr std::chrono::seconds kRefill{10};
  static constexpr std::int64_t kFactor = 3;
  static constexpr std::int64_t kMostCredit = 8192;
  // The number of budgets (1.25 x 2^20, 15 MiB).
  static constexpr size_t kSources = size_t(5) << 18;
  // How often at most refusals are reported.
  static constexpr std::chrono::seconds kReportEvery{60};

  // budgets budgets (tests make fewer, down to one that every address
  // shares), each at its whole allowance with no holder.
  explicit SendBudgets(size_t budgets = kSources);

  // Takes a datagram of bytes received from source: its earnings when
  // source holds its budget, else nothing (an address not sent to yet earns
  // nothing by sending).
  void received(std::uint32_t source, size_t bytes, Clock::time_point now);
  // Whether a datagram of bytes may go to source now; when it may, its bytes
  // are taken from the credit of source (its earnings first). A refusal is
  // counted for refused_to_report.
  bool take(std::uint32_t source, size_t bytes, Clock::time_point now);
  // A handshake from source completed: source holds its budget, and its first
  // flight of flight_bytes comes back to the earnings.
  void completed(std::uint32_t source, size_t flight_bytes, Clock::time_point now);
  // The credit of source now: its budget's allowance, plus its earnings when
  // it holds the budget.
  std::int64_t credit(std::uint32_t source, Clock::time_point now);
  // The number of datagrams refused since the last report, once every
  // kReportEvery at most (the first time as soon as one was); 0 when there
  // is nothing to report yet.
  std::uint64_t refused_to_report(Clock::time_point now);
  // The bytes of memory the budgets take, fixed from construction.
  size_t memory() const;

 private:
  // Time in the budgets counts in units of 1/4096 s, in which a byte of the
  // allowance refills in a whole number of units.
  static constexpr std::int64_t kUnitsPerSecond = 4096;
  static constexpr std::int64_t kUnitsPerByte = kUnitsPerSecond * kRefill.count() / kAllowance;
  static_assert(kUnitsPerByte * kAllowance == kUnitsPerSecond * kRefill.count());

  // One budget, 12 bytes. The time at which its allowance is whole again
  // (at or before now: whole) is held in 48 bits, units since the clock's
  // epoch (enough for 2,000 years).
  struct Budget {
    std::uint32_t holder = 0;
    std::uint16_t earned = 0;  // the holder's, in bytes (at most kMostCredit)
    std::uint16_t whole_at_high = 0;
    std::uint32_t whole_at_low = 0;
  };
  static_assert(sizeof(Budget) == 12);

  size_t index(std::uint32_t source) const;
  // The allowance of a budget at now (in units), 0 to kAllowance.
  static std::int64_t allowance(const Budget &b, std::int64_t now);
  // The earnings of a budget's holder at now, cut to what its credit may hold
  // beside the allowance.
  static std::int64_t earned(Budget &b, std::int64_t now);

  std::uint64_t key_[2] = {};
  std::vector<Budget> budgets_;
  std::uint64_t refused_ = 0;  // since the last report
  bool reported_once_ = false;
  Clock::time_point reported_{};
};

}  // namespace cwtls
