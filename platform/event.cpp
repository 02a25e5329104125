// Event and WakeWord: futex words.
#include "platform/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/clock.h"

namespace plat {

Event::Event(Kind kind, bool initially_set) : kind_(kind), word_(initially_set ? kSetBit : 0) {}

namespace {

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Sleeps while *word holds expected, at most ms milliseconds (or until a
// wake-up call, which may be a stray one: the caller looks again).
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t ms) {
  timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &wait, nullptr, 0);
}

}  // namespace

// A released waiter may destroy the event as soon as it sees the set bit, so
// after setting it Set touches nothing but the word's address in the wake-up
// call (a call that reaches freed or reused memory is a stray wake-up, which
// every futex waiter takes).
void Event::Set() {
  const int wake = kind_ == ManualReset ? INT_MAX : 1;
  const uint32_t before = word_.fetch_or(kSetBit, std::memory_order_acq_rel);
  if (!(before & kSetBit) && before >= kSleeper) FutexWake(&word_, wake);
}

void Event::Reset() { word_.fetch_and(~kSetBit, std::memory_order_acq_rel); }

bool Event::Wait(uint32_t ms) {
  const uint32_t start = TickMs();
  uint32_t seen = word_.load(std::memory_order_acquire);
  for (;;) {
    if (seen & kSetBit) {
      if (kind_ == ManualReset) return true;
      if (word_.compare_exchange_weak(seen, seen & ~kSetBit, std::memory_order_acq_rel)) return true;
      continue;
    }
    const uint32_t spent = TickMs() - start;
    if (spent >= ms) return false;
    // Counted as a sleeper before sleeping, so that a Set in between either
    // sees the count and wakes the word or changes it and the sleep returns
    // at once.
    if (!word_.compare_exchange_weak(seen, seen + kSleeper, std::memory_order_acq_rel)) continue;
    FutexWait(&word_, seen + kSleeper, ms - spent);
    seen = word_.fetch_sub(kSleeper, std::memory_order_acq_rel) - kSleeper;
  }
}

void* WakeWord::Mark() {
  return word_.exchange(kSet, std::memory_order_acq_rel) == kSleeping ? static_cast<void*>(&word_) : nullptr;
}

void WakeWord::WakeAt(void* address) {
  syscall(SYS_futex, static_cast<uint32_t*>(address), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WakeWord::Wait(uint32_t ms) {
  const uint32_t start = TickMs();
  for (;;) {
    uint32_t seen = word_.load(std::memory_order_acquire);
    if (seen == kSet) return true;
    const uint32_t spent = TickMs() - start;
    if (spent >= ms) return false;
    // Tell the setter that a wake-up call is needed, then sleep while the
    // word still says so (a Set in between makes the sleep return at once).
    if (seen == kClear && !word_.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel)) continue;
    const uint32_t left = ms - spent;
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kSleeping, &wait, nullptr, 0);
  }
}

}  // namespace plat
