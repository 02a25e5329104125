// NamedLock over flock.
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"

namespace plat {

NamedLock::~NamedLock() { Close(); }

bool NamedLock::Open(const std::string& name) {
  Close();
  // Never through a link planted in the shared directory: the mode change
  // below would land on the link's target (shm_open refuses links likewise).
  fd_ = open(("/dev/shm/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd_ < 0) return false;
  fchmod(fd_, 0660);  // the umask must not keep the other instances' group out
  return true;
}

bool NamedLock::TryLock() {
  if (fd_ < 0) return false;
  if (!held_ && flock(fd_, LOCK_EX | LOCK_NB) == 0) held_ = true;
  return held_;
}

bool NamedLock::Lock(uint32_t ms) {
  const uint32_t start = TickMs();
  while (!TryLock()) {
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
