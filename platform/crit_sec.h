// Critical sections: re-entrant mutexes that are never destroyed while the
// process runs (threads may outlive the stop wait). CritSecLock is the scoped
// guard; TryEnterFor serves the fault report, which may not wait for ever.
#pragma once
#include <chrono>
#include <mutex>

namespace plat {

class CritSec {
 public:
  CritSec() = default;
  CritSec(const CritSec&) = delete;
  CritSec& operator=(const CritSec&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // A try without waiting takes the plain try-lock, which every tool sees.
  bool TryEnterFor(unsigned ms) {
    return ms == 0 ? mutex_.try_lock() : mutex_.try_lock_for(std::chrono::milliseconds(ms));
  }

  // std::lock_guard compatibility.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_timed_mutex mutex_;
};

class CritSecLock {
 public:
  explicit CritSecLock(CritSec& cs) : cs_(cs) { cs_.Enter(); }
  ~CritSecLock() { cs_.Leave(); }
  CritSecLock(const CritSecLock&) = delete;
  CritSecLock& operator=(const CritSecLock&) = delete;

 private:
  CritSec& cs_;
};

}  // namespace plat
