// Event: mutex, condition variable and a flag.
#include "platform/event.h"

#include <chrono>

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

}  // namespace plat
