// Critical sections: mutexes that are never destroyed while the process runs
// (threads may outlive the stop wait). CritSec is not re-entrant: a thread
// that enters one it already holds is a fault, reported and ended at once
// instead of hanging. ReentrantCritSec is for the few locks a path really
// enters twice; each such declaration says which path. CritSecLock is the
// scoped guard of both; TryEnterFor serves the fault report, which may not
// wait for ever.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace plat {

// Writes "CritSec entered twice by one thread" to stderr and aborts.
[[noreturn]] void CritSecReentered();

class CritSec {
 public:
  CritSec() = default;
  CritSec(const CritSec&) = delete;
  CritSec& operator=(const CritSec&) = delete;

  void Enter() {
    CheckNotOwner();
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Leave() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // A try without waiting takes the plain try-lock, which every tool sees.
  // Held by the calling thread itself: false (the fault report may run on a
  // thread that holds the lock).
  bool TryEnterFor(unsigned ms) {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
    const bool taken = ms == 0 ? mutex_.try_lock() : mutex_.try_lock_for(std::chrono::milliseconds(ms));
    if (taken) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return taken;
  }

  // std::lock_guard compatibility.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  // Only the owner itself can have stored its own id, so a relaxed read
  // tells a thread whether it holds the lock.
  void CheckNotOwner() const {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) CritSecReentered();
  }

  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

class ReentrantCritSec {
 public:
  ReentrantCritSec() = default;
  ReentrantCritSec(const ReentrantCritSec&) = delete;
  ReentrantCritSec& operator=(const ReentrantCritSec&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnterFor(unsigned ms) {
    return ms == 0 ? mutex_.try_lock() : mutex_.try_lock_for(std::chrono::milliseconds(ms));
  }

  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_timed_mutex mutex_;
};

template <typename Lock>
class CritSecLock {
 public:
  explicit CritSecLock(Lock& cs) : cs_(cs) { cs_.Enter(); }
  ~CritSecLock() { cs_.Leave(); }
  CritSecLock(const CritSecLock&) = delete;
  CritSecLock& operator=(const CritSecLock&) = delete;

 private:
  Lock& cs_;
};

}  // namespace plat
