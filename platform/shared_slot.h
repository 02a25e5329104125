// SharedSlot: one shared_ptr that threads read and replace, each read a
// snapshot that stays valid while the reader holds it. Used for settings that
// a loader thread swaps while request threads read them, and for sockets that
// a listener closes while its accept loop waits on them.
//
// A short mutex guards the pointer itself. (std::atomic<std::shared_ptr> of
// g++ 12 releases its internal lock with relaxed order after a load, so a
// later store is not ordered after that load: ThreadSanitizer reports it, and
// on weakly ordered machines it is a real race.)
#pragma once
#include <memory>
#include <mutex>
#include <utility>

namespace plat {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    // The old value is released outside the lock: its destructor may be long
    // (a socket's close) and must not hold up readers.
    std::shared_ptr<T> old = exchange(std::move(value));
  }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> guard(lock_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

}  // namespace plat
