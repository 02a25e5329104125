// A table of addresses kept a while after their last use: a fixed array of
// slots chained from the most to the least recently used, and an index by
// address with open addressing (linear probes, gaps closed on removal), both
// made once. Every operation runs under the table's lock, which takes
// nothing else.
#include "gateway/core/kept_address_table.h"

#include <cstddef>

namespace {

// Index positions: a power of two at least twice the capacity, so probes stay short.
size_t IndexSize(uint32_t capacity) {
  size_t size = 1;
  while (size < static_cast<size_t>(capacity) * 2) size *= 2;
  return size;
}

size_t IndexStart(in_addr_t address, size_t size) {
  return static_cast<size_t>((static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}

}  // namespace

KeptAddressTable::KeptAddressTable(uint32_t capacity, uint64_t keep_ms, Clock now)
    : keep_ms_(keep_ms), now_(now), slots_(capacity), index_(IndexSize(capacity), 0) {
  free_.reserve(capacity);
  for (uint32_t slot = capacity; slot > 0; --slot) free_.push_back(slot - 1);
}

uint32_t KeptAddressTable::Find(in_addr_t address) const {
  const size_t mask = index_.size() - 1;
  for (size_t at = IndexStart(address, index_.size());; at = (at + 1) & mask) {
    if (index_[at] == 0) return kNone;
    if (slots_[index_[at] - 1].address == address) return index_[at] - 1;
  }
}

void KeptAddressTable::Unlink(uint32_t slot) {
  Slot& s = slots_[slot];
  if (s.newer != kNone) slots_[s.newer].older = s.older; else newest_ = s.older;
  if (s.older != kNone) slots_[s.older].newer = s.newer; else oldest_ = s.newer;
  s.newer = s.older = kNone;
}

void KeptAddressTable::PushNewest(uint32_t slot) {
  Slot& s = slots_[slot];
  s.older = newest_;
  s.newer = kNone;
  if (newest_ != kNone) slots_[newest_].newer = slot; else oldest_ = slot;
  newest_ = slot;
}

// Takes the slot off the order and the index; the index closes the gap by
// moving the entries that follow in its probe run (no deletion marks).
void KeptAddressTable::Remove(uint32_t slot) {
  Unlink(slot);
  const size_t mask = index_.size() - 1;
  size_t hole = IndexStart(slots_[slot].address, index_.size());
  while (index_[hole] != slot + 1) hole = (hole + 1) & mask;
  index_[hole] = 0;
  for (size_t at = (hole + 1) & mask; index_[at] != 0; at = (at + 1) & mask) {
    const size_t home = IndexStart(slots_[index_[at] - 1].address, index_.size());
    // The entry may move into the hole when its home is not in (hole, at].
    const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (stays) continue;
    index_[hole] = index_[at];
    index_[at] = 0;
    hole = at;
  }
  free_.push_back(slot);
  --count_;
}

void KeptAddressTable::DropExpired(uint64_t now) {
  while (oldest_ != kNone && now - slots_[oldest_].used >= keep_ms_) Remove(oldest_);
}

void KeptAddressTable::Use(in_addr address) {
  if (slots_.empty()) return;
  plat::CritSecLock lock(lock_);
  const uint64_t now = now_();
  DropExpired(now);
  uint32_t slot = Find(address.s_addr);
  if (slot != kNone) {
    Unlink(slot);
  } else {
    if (free_.empty()) Remove(oldest_);
    slot = free_.back();
    free_.pop_back();
    slots_[slot].address = address.s_addr;
    const size_t mask = index_.size() - 1;
    size_t at = IndexStart(address.s_addr, index_.size());
    while (index_[at] != 0) at = (at + 1) & mask;
    index_[at] = slot + 1;
    ++count_;
  }
  slots_[slot].used = now;
  PushNewest(slot);
}

bool KeptAddressTable::Has(in_addr address) {
  plat::CritSecLock lock(lock_);
  if (count_ == 0) return false;
  DropExpired(now_());
  return Find(address.s_addr) != kNone;
}

uint32_t KeptAddressTable::Count() {
  plat::CritSecLock lock(lock_);
  if (count_ != 0) DropExpired(now_());
  return count_;
}

void KeptAddressTable::Clear() {
  plat::CritSecLock lock(lock_);
  while (oldest_ != kNone) Remove(oldest_);
}
