// Idle-worker queue. A worker thread that has finished a work item parks
// itself at the tail of its owner's queue and waits up to 30 s; a receiver
// hands each new item to the worker that has waited longest (Dispatch) and
// starts a new worker when none took it. One design serves the HTTP proxy,
// the RADIUS server and the WDP side, each with its own instance, lock and
// kind of item. The queue works only while EnableThreadPool is on.
//
// Locks: each instance owns one lock, held only around the list and the
// hand-over of an entry's item and wake-up word; a debug line may be written
// under it (the log lock nests inside). The wake-up call itself and the
// freeing of entries happen with the lock released. Each entry belongs to
// one owner at a time: its worker, which keeps it for its next park when a
// dispatch or flush took it off, or the queue, which frees it when it was
// abandoned while linked. A worker whose wait ended settles with the queue
// entirely under the lock: once it has left its entry linked, it never
// touches it again.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/profile.h"
#include "gateway/core/settings.h"
#include "platform/clock.h"
#include "platform/crit_sec.h"
#include "platform/event.h"
#include "platform/threads.h"

// How long a parked worker waits for its next item.
inline constexpr uint32_t kThreadQWaitMs = 30000;
// A parked worker without an item for this long gives back its unused stack
// pages and free arena top, then waits on for the rest of its time.
inline constexpr uint32_t kThreadQStackReleaseMs = 1000;
// Flush sleeps this long so that the woken workers can leave.
inline constexpr uint32_t kThreadQFlushSleepMs = 1000;

// Add limits: an add is refused when the queue already holds more entries
// than this, so one entry more than the limit can be linked.
inline const uint32_t kHTTPThreadQLimit = kProfile == Profile::P64 ? 4000 : 500;
inline constexpr uint32_t kRadiusThreadQLimit = 500;
inline const uint32_t kWDPThreadQLimit = kProfile == Profile::P64 ? 1000 : 500;

// What a queue's item type uses as "no item": a default (null) value, or -1
// for a socket number.
template <typename Item>
struct ThreadQItemTraits {
  static Item None() { return Item{}; }
  static bool Has(const Item& item) { return static_cast<bool>(item); }
};
template <>
struct ThreadQItemTraits<int> {
  static int None() { return -1; }
  static bool Has(int item) { return item != -1; }
};

// The live workers of one side, at most a set number: a receiver takes a
// place before it starts a worker (none free: the item is dropped) and the
// worker gives it back when it ends, so that a flood cannot pile up threads
// whether the pool is on or off. The number may be changed while workers
// run: a lower one lets no new worker start until enough have ended.
// Lock-free; any thread.
class WorkerLimit {
 public:
  explicit WorkerLimit(uint32_t limit) : limit_(limit) {}
  WorkerLimit(const WorkerLimit&) = delete;
  WorkerLimit& operator=(const WorkerLimit&) = delete;

  // Takes one place; false when limit workers are alive.
  bool Reserve() {
    uint32_t n = live_.load();
    do {
      if (n >= limit_.load()) return false;
    } while (!live_.compare_exchange_weak(n, n + 1));
    return true;
  }
  // Gives a place back (a worker that ended, or one that could not start).
  void Release() { live_.fetch_sub(1); }
  uint32_t Live() const { return live_.load(); }
  uint32_t limit() const { return limit_.load(); }
  void set_limit(uint32_t limit) { limit_.store(limit); }

 private:
  std::atomic<uint32_t> limit_;
  std::atomic<uint32_t> live_{0};
};

template <typename Item>
class ThreadQ {
 public:
  using Traits = ThreadQItemTraits<Item>;

  struct Entry {
    plat::WakeWord wake;  // set by the dispatch or flush that takes a live entry off
    bool live = false;    // false: abandoned by its worker (or never parked)
    Item item = Traits::None();
    bool taken_off = false;
    Entry* next = nullptr;
  };

  // label names the instance in the debug lines ("HTTP", "Radius", "WDP");
  // worker is the text of the reuse line ("ThreadProcessHttpConnection").
  ThreadQ(const char* label, uint32_t limit, const char* worker)
      : add_format_(std::string("AddTo") + label + "ThreadQ - %u"),
        dispatch_format_(std::string("Dispatch") + label + "ThreadQ - %u"),
        reuse_line_(std::string("Debug:  Reusing ") + worker),
        limit_(limit) {}
  ThreadQ(const ThreadQ&) = delete;
  ThreadQ& operator=(const ThreadQ&) = delete;

  // Links entry at the tail: 1, or 0 when refused (stopping, pool off, or
  // more than the limit linked). The queue owns the entry while linked; the
  // worker keeps its pointer to read the hand-over.
  int Add(Entry* entry) {
    if (StopFlag.load() != 0 || !PoolOn()) return 0;
    plat::CritSecLock guard(lock_);
    // Looked at again under the lock: a Flush that ran between the first
    // look and here would otherwise leave this entry parked through the stop.
    if (StopFlag.load() != 0 || count_ > limit_) return 0;
    if (head_ != nullptr && tail_ != nullptr) {
      tail_->next = entry;
      tail_ = entry;
    } else {
      head_ = tail_ = entry;
    }
    ++count_;
    if (DebugOn()) DebugLogf(add_format_.c_str(), count_);
    return 1;
  }

  // Hands item to the worker that has waited longest: 1 when one took it
  // (item is moved out), 0 when none did (the caller still owns item).
  // Abandoned entries met on the way are freed.
  int Dispatch(Item& item) {
    void* wake = nullptr;
    const int taken = Dispatch(item, &wake);
    // The worker's wake-up call is made outside the lock, so that the
    // workers parking meanwhile are not held up by it.
    if (wake) plat::WakeWord::WakeAt(wake);
    return taken;
  }

  // The same, leaving the wake-up call to the caller: *wake is the address
  // to pass to plat::WakeWord::WakeAt when the worker that took the item is
  // asleep, else null. The worker has its item already; the call only ends
  // its sleep, so any thread may make it, late or twice.
  int Dispatch(Item& item, void** wake) {
    *wake = nullptr;
    if (StopFlag.load() != 0 || !PoolOn()) return 0;
    lock_.Enter();
    while (Entry* entry = Unlink()) {
      entry->taken_off = true;
      const bool live = entry->live;
      if (live) {
        entry->item = std::exchange(item, Traits::None());
        *wake = entry->wake.Mark();
      }
      if (DebugOn()) DebugLogf(dispatch_format_.c_str(), count_);
      lock_.Leave();
      if (live) return 1;
      Free(entry);
      lock_.Enter();
    }
    lock_.Leave();
    return 0;
  }

  // Frees the abandoned entries at the head, up to the first live one.
  void Clean() {
    if (!PoolOn()) return;
    lock_.Enter();
    while (head_ != nullptr && !head_->live) {
      Entry* entry = Unlink();
      lock_.Leave();
      Free(entry);
      lock_.Enter();
    }
    lock_.Leave();
  }

  // Empties the queue at stop: every parked worker wakes without an item
  // and frees its own entry; abandoned entries are freed here. Then sleeps
  // 1 s so the woken workers can leave.
  void Flush() {
    if (!PoolOn()) return;
    lock_.Enter();
    while (Entry* entry = Unlink()) {
      entry->taken_off = true;
      const bool live = entry->live;
      if (live) entry->wake.Set();
      lock_.Leave();
      if (!live) Free(entry);
      lock_.Enter();
    }
    lock_.Leave();
    plat::SleepMs(kThreadQFlushSleepMs);
  }

  // The park cycle of a worker that has finished an item: true with the next
  // item handed over, false when the thread should end (stopping, pool off,
  // out of memory, refused, or 30 s without an item).
  bool Park(Item& item) { return Park(item, kThreadQWaitMs); }

  bool Park(Item& item, uint32_t wait_ms) {
    if (StopFlag.load() != 0 || !PoolOn()) return false;
    // A worker keeps its entry from one park to the next; a new thread (or
    // one whose entry the queue took over) makes one.
    std::unique_ptr<Entry>& owned = CachedEntry();
    if (!owned) owned = std::make_unique<Entry>();
    Entry* entry = owned.get();
    entry->wake.Clear();
    entry->live = true;
    entry->taken_off = false;
    entry->item = Traits::None();
    entry->next = nullptr;
    if (Add(entry) == 0) {
      entry->live = false;
      return false;
    }
    bool woken = entry->wake.Wait(std::min(wait_ms, kThreadQStackReleaseMs));
    if (!woken && wait_ms > kThreadQStackReleaseMs) {
      plat::ReleaseIdleThreadMemory();
      woken = entry->wake.Wait(wait_ms - kThreadQStackReleaseMs);
    }
    if (woken) {
      // Handed over (or flushed): the dispatch wrote the item before it set
      // the word and no longer touches the entry, which is this worker's again.
      item = std::exchange(entry->item, Traits::None());
    } else {
      if (timed_out_hook_for_test) timed_out_hook_for_test(kBeforeSettling);
      // The wait ended: settled whole under the lock, with a dispatch or a
      // flush that may be taking the entry off at this moment. Taken off, the
      // entry is this worker's again and holds whatever was handed over; still
      // linked, it never was handed an item, and from the moment the lock is
      // left any dispatch or clean-up may free it: it is not touched again.
      bool taken_off;
      {
        plat::CritSecLock guard(lock_);
        taken_off = entry->taken_off;
        if (taken_off) {
          item = std::exchange(entry->item, Traits::None());
        } else {
          item = Traits::None();
          entry->live = false;  // abandoned: the queue frees it
          owned.release();
        }
      }
      if (timed_out_hook_for_test) timed_out_hook_for_test(kAfterSettling);
      if (!taken_off) {
        Clean();
        return false;
      }
    }
    entry->live = false;
    if (!Traits::Has(item)) {
      Clean();
      return false;
    }
    if (DebugOn()) WriteDebugLog(reuse_line_.c_str());
    return true;
  }

  // Test seam: called on a worker whose wait ended without a wake-up, with
  // no lock held, just before it settles its entry with the queue and just
  // after. Set before any worker parks; empty in the gateway.
  enum ParkStage { kBeforeSettling, kAfterSettling };
  std::function<void(ParkStage)> timed_out_hook_for_test;

  // Number of linked entries, live and abandoned (tests, statistics).
  uint32_t Count() {
    plat::CritSecLock guard(lock_);
    return count_;
  }

 private:
  static bool PoolOn() { return ThreadPoolOn(); }
  static void Free(Entry* entry) { std::unique_ptr<Entry> owned(entry); }

  // The calling thread's spare entry, kept from one park to the next (never
  // linked while spare). A dispatch touches an entry after marking its word
  // only with the wake-up call, which takes the word's address alone, so a
  // worker may reuse or free its entry as soon as it finds the word set.
  static std::unique_ptr<Entry>& CachedEntry() {
    thread_local std::unique_ptr<Entry> spare;
    return spare;
  }

  // Unlinks the head (lock held); null on an empty queue.
  Entry* Unlink() {
    Entry* entry = head_;
    if (entry == nullptr) return nullptr;
    if (entry == tail_) {
      head_ = tail_ = nullptr;
    } else {
      head_ = entry->next;
    }
    entry->next = nullptr;
    if (count_ > 0) --count_;
    return entry;
  }

  const std::string add_format_;
  const std::string dispatch_format_;
  const std::string reuse_line_;
  const uint32_t limit_;
  plat::CritSec lock_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  uint32_t count_ = 0;
};
