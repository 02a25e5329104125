// OpenOwnedName: create exclusively, else check the owner before and after
// opening the existing name without O_CREAT.
#include "platform/owned_name.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace plat {
namespace {

// A name removed and made again between our steps is looked at again; a
// name that keeps changing under us is given up on.
constexpr int kAttempts = 16;

OwnedName Failed(int error) {
  OwnedName r;
  r.error = error;
  return r;
}

OwnedName Foreign(uid_t owner) {
  OwnedName r;
  r.status = OwnedName::kForeign;
  r.owner = owner;
  return r;
}

}  // namespace

OwnedName OpenOwnedName(const std::string& name) {
  const std::string path = "/dev/shm/" + name;
  const uid_t self = geteuid();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0) {
      fchmod(fd, 0660);  // the umask must not keep the panel's and the other instances' group out
      OwnedName r;
      r.status = OwnedName::kOpened;
      r.fd = fd;
      r.created = true;
      return r;
    }
    if (errno != EEXIST) return Failed(errno);
    // The name exists: look at its owner before opening it at all, so that a
    // file of another account is never opened (and, where the kernel protects
    // regular files in sticky directories, no EACCES hides who owns it).
    struct stat by_name;
    if (lstat(path.c_str(), &by_name) != 0) {
      if (errno == ENOENT) continue;
      return Failed(errno);
    }
    if (by_name.st_uid != self) return Foreign(by_name.st_uid);
    if (!S_ISREG(by_name.st_mode)) return Failed(S_ISLNK(by_name.st_mode) ? ELOOP : EINVAL);
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return Failed(errno);
    }
    // The name may have been replaced between the look and the open.
    struct stat by_fd;
    if (fstat(fd, &by_fd) != 0) {
      const int err = errno;
      close(fd);
      return Failed(err);
    }
    if (by_fd.st_uid != self || !S_ISREG(by_fd.st_mode)) {
      close(fd);
      if (by_fd.st_uid != self) return Foreign(by_fd.st_uid);
      return Failed(EINVAL);
    }
    fchmod(fd, 0660);
    OwnedName r;
    r.status = OwnedName::kOpened;
    r.fd = fd;
    return r;
  }
  return Failed(EAGAIN);
}

std::string AccountName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
    return found->pw_name;
  return std::to_string(uid);
}

std::string ForeignAreaMessage(const std::string& name, uid_t owner) {
  return "Shared memory area " + name + " belongs to another account (" + AccountName(owner) + ")!\n";
}

}  // namespace plat
