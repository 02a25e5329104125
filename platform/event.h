// Events as the WTP waiters use them: auto-reset (a Set before the Wait is
// kept, one waiter consumes it) or manual-reset (stays set and wakes every
// waiter until Reset). WakeWord is the lighter signal of the worker queues.
// Both are futex words: no lock, and a Set makes a system call only when a
// waiter sleeps.
#pragma once
#include <atomic>
#include <cstdint>

namespace plat {

class Event {
 public:
  enum Kind { AutoReset, ManualReset };
  explicit Event(Kind kind = AutoReset, bool initially_set = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits up to ms milliseconds; true when signalled, false on time-out.
  bool Wait(uint32_t ms);

 private:
  // Bit 0: set. The bits above: the number of waiters asleep on the word (or
  // about to be), so that Set knows whether a wake-up call is needed.
  static constexpr uint32_t kSetBit = 1;
  static constexpr uint32_t kSleeper = 2;
  const Kind kind_;
  std::atomic<uint32_t> word_;
};

// A one-shot signal one thread sleeps on until another sets it (a futex):
// no lock, and setting it wakes the sleeper with one system call, none when
// it is not asleep yet. Setting is two steps, so that the wake-up call can
// be made after the setter has left its own lock: Mark stores and tells
// whether a call is needed, WakeAt makes it. The call passes the word's
// address only: the waiter may reuse or free the word as soon as it finds it
// set (a stray call is a spurious wake-up, which every waiter of a futex
// word must take).
class WakeWord {
 public:
  WakeWord() = default;
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  // Back to not set (no one may be waiting or setting).
  void Clear() { word_.store(kClear, std::memory_order_relaxed); }
  // Sets the word and wakes the thread waiting on it. What the setter wrote
  // before is seen by the waiter once it finds the word set.
  void Set() {
    if (void* address = Mark()) WakeAt(address);
  }
  // Sets the word; the address to wake when the waiter sleeps, else null.
  void* Mark();
  // Wakes the thread sleeping on the word at address (from Mark).
  static void WakeAt(void* address);
  bool IsSet() const { return word_.load(std::memory_order_acquire) == kSet; }
  // Sleeps until the word is set or ms milliseconds have passed; true when set.
  bool Wait(uint32_t ms);

 private:
  static constexpr uint32_t kClear = 0;
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleeping = 2;  // clear, with the waiter asleep on it
  std::atomic<uint32_t> word_{kClear};
};

}  // namespace plat
