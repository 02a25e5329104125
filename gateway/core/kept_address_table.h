// A table of addresses kept a while after their last use, of a size fixed
// when it is made: the identity servers' addresses (identity_hosts) live in
// one. Any thread; each table has one lock of its own, held only for the
// table's own work (no lookup, no log line, no other lock under it).
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "platform/crit_sec.h"

// A table of addresses with the time each was last used, of a capacity fixed
// when it is made (its memory is taken then, once): an address is held from
// its use until keep_ms have passed since its last use, or until the table
// is full and a new address pushes out the least recently used one.
// Thread-safe: one lock, held only for the table's own work.
class KeptAddressTable {
 public:
  // Milliseconds of a clock that does not go back (steady; a test's own).
  using Clock = uint64_t (*)();

  KeptAddressTable(uint32_t capacity, uint64_t keep_ms, Clock now);
  KeptAddressTable(const KeptAddressTable&) = delete;
  KeptAddressTable& operator=(const KeptAddressTable&) = delete;

  // Uses address now: holds it (pushing out the least recently used one
  // when full) or renews its time.
  void Use(in_addr address);
  // true while address is held (looking renews nothing).
  bool Has(in_addr address);
  // Addresses held.
  uint32_t Count();
  void Clear();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    in_addr_t address = 0;
    uint64_t used = 0;
    uint32_t newer = kNone;  // toward the most recently used
    uint32_t older = kNone;  // toward the least recently used
  };
  // Under lock_.
  uint32_t Find(in_addr_t address) const;  // slot index or kNone
  void Unlink(uint32_t slot);
  void PushNewest(uint32_t slot);
  void Remove(uint32_t slot);
  void DropExpired(uint64_t now);

  plat::CritSec lock_;
  const uint64_t keep_ms_;
  const Clock now_;
  std::vector<Slot> slots_;       // capacity slots, made once
  std::vector<uint32_t> index_;   // open addressing: slot index + 1, 0 empty
  std::vector<uint32_t> free_;    // unused slots, made once
  uint32_t newest_ = kNone;
  uint32_t oldest_ = kNone;
  uint32_t count_ = 0;
};
