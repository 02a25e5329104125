// Event: mutex, condition variable and a flag. WakeWord: a futex word.
#include "platform/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/clock.h"

namespace plat {

Event::Event(Kind kind, bool initially_set) : kind_(kind), set_(initially_set) {}

// Notifies under the lock: a released waiter may destroy the event as soon as
// it can take the mutex, so Set must not touch the event after unlocking.
void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  if (kind_ == ManualReset)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool Event::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; })) return false;
  if (kind_ == AutoReset) set_ = false;
  return true;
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
