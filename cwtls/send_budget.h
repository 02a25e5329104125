// The manager's send budget: what the server may send toward handshakes that
// have not completed, per source IPv4 address (all its ports together).
//
// WTLS has no cookie exchange, so a first flight cannot wait for proof that
// its address receives what is sent to it; what an address may get is
// bounded instead. Each address starts with an allowance of kAllowance bytes,
// which refills evenly over kRefill; each byte received from it adds kFactor
// bytes; a handshake from it that completes (its client's Finished verified)
// gives back the bytes of that handshake's first flight. The credit never
// exceeds kMostCredit. So whatever anyone sends under an address's name, the
// bytes that go to that address toward unfinished handshakes stay within
// kMostCredit + kFactor x the bytes received + kAllowance per kRefill +
// the first flights of the handshakes that completed from it.
//
// Time comes from the caller, so that tests can run the clock as they like.
// Not thread-safe: the manager calls it under a lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "cwtls/server_objects.h"

namespace cwtls {

class SendBudgets {
 public:
  static constexpr std::int64_t kAllowance = 4096;
  static constexpr std::chrono::seconds kRefill{10};
  static constexpr std::int64_t kFactor = 3;
  static constexpr std::int64_t kMostCredit = 8192;
  // Addresses kept at most. When the table is full, only addresses whose
  // credit is back at the allowance are forgotten (they would come back no
  // better off), looked for at most once a second; while none is, a new
  // address gets nothing sent to it, since forgetting one below the
  // allowance would hand it a fresh allowance.
  static constexpr size_t kSources = 16384;

  // A table of capacity addresses at most (tests make smaller ones).
  explicit SendBudgets(size_t capacity = kSources) : capacity_(capacity) {}

  // Takes a datagram of bytes received from source. A source is entered in
  // the table only when something is to be sent to it, so datagrams that
  // start nothing do not crowd the table.
  void received(std::uint32_t source, size_t bytes, Clock::time_point now);
  // Whether a datagram of bytes may go to source now; when it may, its
  // bytes are taken from the credit. False for a new source while the table
  // has no room.
  bool take(std::uint32_t source, size_t bytes, Clock::time_point now);
  // A handshake from source completed: its first flight of flight_bytes
  // comes back to the credit (nothing for a source the table has no room
  // for: it is at the allowance anyway).
  void completed(std::uint32_t source, size_t flight_bytes, Clock::time_point now);
  // The credit of source now (kAllowance for a source not in the table).
  std::int64_t credit(std::uint32_t source, Clock::time_point now);
  // The number of new sources turned away for want of room since the last
  // report, once a second at most (the first time as soon as one was);
  // 0 when there is nothing to report yet.
  std::uint64_t turned_away_to_report(Clock::time_point now);

 private:
  struct Entry {
    std::int64_t credit = kAllowance;  // bytes
    Clock::time_point refilled;  // up to which the refill is counted
    // The refill's fraction of a byte not in credit yet, in ticks times
    // bytes (less than one period of ticks).
    std::int64_t part = 0;
  };
  // The entry of source, entered when new and there is room; nullptr when
  // there is none.
  Entry *entry(std::uint32_t source, Clock::time_point now);
  static void refill(Entry &e, Clock::time_point now);

  const size_t capacity_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  Clock::time_point swept_{};
  std::uint64_t turned_away_ = 0;  // since the last report
  bool reported_once_ = false;
  Clock::time_point reported_{};
};

}  // namespace cwtls
