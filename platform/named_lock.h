// A machine-wide binary lock by name: an exclusive flock on /dev/shm/<name>.
// Every holder opens the file for itself, so threads of one process exclude
// each other as processes do; the kernel releases the lock when its holder
// dies, so a crashed holder never blocks the next one (a named semaphore would
// stay taken). No state is shared between NamedLock objects. Only a lock file
// of this account is used: one that another account made first is refused
// (Foreign()), since that account could hold it for as long as it likes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plat {

class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Creates or opens the lock file (mode 0660); false when it cannot, with
  // Foreign() true when the name belongs to another account.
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
  // After a failed Open: the name belongs to Owner(), another account.
  bool Foreign() const { return foreign_; }
  uid_t Owner() const { return owner_; }
  // After a failed Open that is not Foreign(): the system error.
  int LastError() const { return error_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  bool foreign_ = false;
  uid_t owner_ = 0;
  int error_ = 0;
};

}  // namespace plat
