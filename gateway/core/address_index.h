// AddressIndex: the records of one bucket of a locked hash table (the
// subscriber directory, the client session table), indexed by IPv4 address
// so that a lookup costs the same however many records the bucket holds.
// The index is an array of chains, a power of two long, grown as records are
// added (one chain per record at most, on average) and shrunk when most have
// gone; the chains run through the records' own next links, so a record
// costs one array slot beyond itself. A chain holds its records newest first;
// records of one address (several ports, say) share a chain.
//
// Not thread-safe: the owner's bucket lock guards every call. Records are
// handed out of the index as unique_ptrs so that they can be freed after the
// lock is released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Record must have a member std::unique_ptr<Record> next, free for the
// index's use; AddressOf gives a record's address (network byte order).
template <typename Record, uint32_t (*AddressOf)(const Record&)>
class AddressIndex {
 public:
  AddressIndex() = default;
  AddressIndex(const AddressIndex&) = delete;
  AddressIndex& operator=(const AddressIndex&) = delete;
  ~AddressIndex() { Clear(); }

  // The first record of the chain that address belongs to (null when the
  // chain is empty); walk it with next, skipping records of other addresses.
  Record* Chain(uint32_t address) const {
    return slots_.empty() ? nullptr : slots_[SlotOf(address)].get();
  }

  // The newest record of address that match accepts, or null.
  template <typename Match>
  Record* Find(uint32_t address, Match match) const {
    for (Record* r = Chain(address); r; r = r->next.get())
      if (AddressOf(*r) == address && match(*r)) return r;
    return nullptr;
  }

  // Links record at the head of its chain. Never fails: when the array
  // cannot grow, the chains just grow longer.
  void Insert(std::unique_ptr<Record> record) {
    if (count_ + 1 > slots_.size()) Resize(slots_.empty() ? kMinSlots : slots_.size() * 2);
    std::unique_ptr<Record>& head = slots_[SlotOf(AddressOf(*record))];
    record->next = std::move(head);
    head = std::move(record);
    ++count_;
  }

  // Unlinks record; null when it is not in the index.
  std::unique_ptr<Record> Unlink(const Record* record) {
    if (slots_.empty()) return nullptr;
    for (std::unique_ptr<Record>* link = &slots_[SlotOf(AddressOf(*record))]; *link; link = &(*link)->next) {
      if (link->get() != record) continue;
      std::unique_ptr<Record> out = std::move(*link);
      *link = std::move(out->next);
      --count_;
      if (slots_.size() > kMinSlots && count_ * kShrinkBelow < slots_.size()) Resize(slots_.size() / 2);
      return out;
    }
    return nullptr;
  }

  // The first record, in slot order, that match accepts; null when none does.
  template <typename Match>
  Record* FindFirst(Match match) const {
    for (const std::unique_ptr<Record>& head : slots_)
      for (Record* r = head.get(); r; r = r->next.get())
        if (match(*r)) return r;
    return nullptr;
  }

  // Calls visit(record) for every record (any order). visit must not change
  // the index.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const std::unique_ptr<Record>& head : slots_)
      for (Record* r = head.get(); r; r = r->next.get()) visit(*r);
  }

  // Takes every record out of the index; the holder frees them when it goes.
  std::vector<std::unique_ptr<Record>> TakeAll() {
    std::vector<std::unique_ptr<Record>> chains = std::move(slots_);
    slots_.clear();
    count_ = 0;
    return chains;
  }

  void Clear() { TakeAll(); }

  size_t size() const { return count_; }

 private:
  static constexpr size_t kMinSlots = 8;
  // The array halves when fewer records than an eighth of its slots are left.
  static constexpr size_t kShrinkBelow = 8;

  size_t SlotOf(uint32_t address) const {
    // Multiplicative hashing: the top bits of the product mix every byte of
    // the address (the records of one bucket share their byte sum).
    return static_cast<size_t>((address * 2654435761u) >> (32 - bits_));
  }

  // Moves every record into an array of size slots (a power of two); keeps
  // the old array when memory is short. Records are appended to their new
  // chains in the order of their old ones, so the records of one address
  // (always in one chain) keep their order.
  void Resize(size_t size) {
    std::vector<std::unique_ptr<Record>> fresh;
    std::vector<std::unique_ptr<Record>*> tails;
    try {
      fresh.resize(size);
      tails.resize(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (size_t i = 0; i < size; ++i) tails[i] = &fresh[i];
    fresh.swap(slots_);  // fresh now holds the old chains
    bits_ = 0;
    while ((size_t{1} << bits_) < size) ++bits_;
    for (std::unique_ptr<Record>& head : fresh) {
      while (head) {
        std::unique_ptr<Record> r = std::move(head);
        head = std::move(r->next);
        std::unique_ptr<Record>*& tail = tails[SlotOf(AddressOf(*r))];
        *tail = std::move(r);
        tail = &(*tail)->next;
      }
    }
  }

  std::vector<std::unique_ptr<Record>> slots_;
  size_t count_ = 0;
  unsigned bits_ = 0;
};
