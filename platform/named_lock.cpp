// NamedLock over flock.
#include "platform/named_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/owned_name.h"

namespace plat {

NamedLock::~NamedLock() { Close(); }

// Closes first, so reopening releases a held lock; a kForeign or kError result leaves fd at -1, so
// Open returns false.
bool NamedLock::Open(const std::string& name) {
  Close();
  const OwnedName opened = OpenOwnedName(name);
  foreign_ = opened.status == OwnedName::kForeign;
  owner_ = opened.owner;
  error_ = opened.error;
  fd_ = opened.fd;
  return fd_ >= 0;
}

bool NamedLock::TryLock() {
  if (fd_ < 0) return false;
  // held_ is checked first, so a repeated call on a held lock returns true without another flock.
  if (!held_ && flock(fd_, LOCK_EX | LOCK_NB) == 0) held_ = true;
  return held_;
}

bool NamedLock::Lock(uint32_t ms) {
  const uint32_t start = TickMs();
  while (!TryLock()) {
    // Unsigned subtraction survives tick wraparound: start 4294967290 and now 5 give 11 elapsed.
    if (fd_ < 0 || TickMs() - start >= ms) return false;
    SleepMs(1);
  }
  return true;
}

void NamedLock::Unlock() {
  if (held_) flock(fd_, LOCK_UN);
  held_ = false;
}

void NamedLock::Close() {
  Unlock();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace plat
