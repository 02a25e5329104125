// Events as the worker queues and WTP waiters use them: auto-reset (a Set
// before the Wait is kept, one waiter consumes it) or manual-reset (stays set
// and wakes every waiter until Reset).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
  const Kind kind_;
  bool set_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace plat
