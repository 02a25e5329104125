// A machine-wide binary lock by name: an exclusive flock on /dev/shm/<name>.
// Every holder opens the file for itself, so threads of one process exclude
// each other as processes do; the kernel releases the lock when its holder
// dies, so a crashed holder never blocks the next one (a named semaphore would
// stay taken). No state is shared between NamedLock objects.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Creates or opens the lock file (mode 0660); false when it cannot.
  bool Open(const std::string& name);
  // Takes the lock without waiting; true when taken.
  bool TryLock();
  // Tries every millisecond for at most ms milliseconds; true when taken.
  bool Lock(uint32_t ms);
  // Releases the lock when held (closing also releases it).
  void Unlock();
  // Releases and closes; safe to call twice.
  void Close();

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace plat
