// NamedArea over shm_open, flock and mmap.
#include "platform/named_area.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/owned_name.h"

namespace plat {
namespace {

constexpr uint32_t kLockRetryMs = 200;

}  // namespace

NamedArea::~NamedArea() { Close(); }

NamedArea::Result NamedArea::Create(const std::string& name, size_t size) {
  Close();
  shm_name_ = "/" + name;
  const std::string path = "/dev/shm/" + name;
  const uint32_t start = TickMs();
  for (;;) {
    const OwnedName opened = OpenOwnedName(name);
    if (opened.status == OwnedName::kForeign) {
      owner_uid_ = opened.owner;
      return kForeign;
    }
    if (opened.status != OwnedName::kOpened) {
      last_error_ = opened.error;
      return kError;
    }
    const int fd = opened.fd;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      if (err != EWOULDBLOCK) {
        last_error_ = err;
        return kError;
      }
      if (TickMs() - start >= kLockRetryMs) return kBusy;
      SleepMs(10);
      continue;
    }
    // A stopping owner may have removed the name between our open and our
    // lock: then we hold an orphan object and must start again.
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) != 0 || stat(path.c_str(), &by_name) != 0 || by_fd.st_ino != by_name.st_ino) {
      close(fd);
      if (TickMs() - start >= kLockRetryMs) {
        last_error_ = EAGAIN;
        return kError;
      }
      continue;
    }
    // Locked: either new or left by a crashed instance of this account.
    // Either way start from zero.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      last_error_ = errno;
      close(fd);
      return kError;
    }
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mem == MAP_FAILED) {
      last_error_ = errno;
      close(fd);
      return kError;
    }
    memset(mem, 0, size);
    fd_ = fd;
    data_ = mem;
    size_ = size;
    owner_ = true;
    return kCreated;
  }
}

bool NamedArea::OpenExisting(const std::string& name, size_t size, uid_t also_trusted) {
  Close();
  shm_name_ = "/" + name;
  int fd = shm_open(shm_name_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    last_error_ = errno;
    return false;
  }
  // Whatever another account put under the name is no gateway's area: its
  // figures would be that account's and a stop request written into it would
  // reach nobody.
  struct stat owner;
  if (fstat(fd, &owner) != 0 || !S_ISREG(owner.st_mode) ||
      (owner.st_uid != geteuid() && owner.st_uid != 0 && owner.st_uid != also_trusted)) {
    owner_uid_ = owner.st_uid;
    close(fd);
    last_error_ = EPERM;
    return false;
  }
  // A shared lock that is granted means no owner holds the area: it is a
  // leftover of a crashed process, not a live gateway.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    close(fd);
    last_error_ = ENOENT;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    last_error_ = EINVAL;
    close(fd);
    return false;
  }
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    last_error_ = errno;
    close(fd);
    return false;
  }
  fd_ = fd;
  data_ = mem;
  size_ = size;
  owner_ = false;
  return true;
}

void NamedArea::Close() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  if (fd_ >= 0) {
    if (owner_) shm_unlink(shm_name_.c_str());
    close(fd_);
  }
  fd_ = -1;
  size_ = 0;
  owner_ = false;
}

}  // namespace plat
