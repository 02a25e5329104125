// Kept replacement over openat/fstatat, an O_EXCL temporary file, fchown,
// fchmod, fsync and renameat: relative to the rule's directory when it holds
// one, else to the working directory (the path as given).
#include "platform/kept_replace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/random.h"

namespace plat {
namespace {

// Attempts at a free temporary name before giving up.
constexpr int kTempNameTries = 100;

bool Guarded(const KeptReplaceRule& rule) { return rule.no_follow || rule.owner.has_value(); }

bool UnknownOwner(const KeptReplaceRule& rule) { return rule.owner && *rule.owner == static_cast<uid_t>(-1); }

// Where a file is reached: a directory descriptor and a name relative to it.
struct Place {
  int dirfd = AT_FDCWD;
  std::string name;
};

// The path's place under rule: inside the rule's directory its last
// component, which must be a plain name (EINVAL otherwise); else the path.
int PlaceOf(const std::string& path, const KeptReplaceRule& rule, Place& place) {
  if (!rule.dir) {
    place = {AT_FDCWD, path};
    return 0;
  }
  const size_t slash = path.rfind('/');
  place = {rule.dir->fd(), slash == std::string::npos ? path : path.substr(slash + 1)};
  if (place.name.empty() || place.name == "." || place.name == "..") return EINVAL;
  return 0;
}

// Creates "<name>.XXXXXX" at place for writing, never over anything present
// (O_EXCL), mode 0600: the descriptor, or -1 with errno set; temp gets its name.
int CreateTemp(const Place& place, std::string& temp) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    unsigned char bytes[6];
    if (!RandomBytes(bytes, sizeof bytes)) {
      errno = EIO;
      return -1;
    }
    temp = place.name + ".";
    for (unsigned char b : bytes) temp += kLetters[b % (sizeof kLetters - 1)];
    const int fd = openat(place.dirfd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// What a rule refuses of an existing file: 0 or the errno value.
int Refusal(const struct stat& st, const KeptReplaceRule& rule) {
  if (!Guarded(rule)) return 0;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (rule.owner && st.st_uid != *rule.owner) return EPERM;
  return 0;
}

bool ReadWholeFd(int fd, std::string& out) {
  out.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

int WriteText(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

KeptDir::~KeptDir() { close(fd_); }

std::shared_ptr<const KeptDir> KeptDir::Open(const std::string& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<const KeptDir>(fd);
}

int ExamineKeptReplace(const std::string& path, const KeptReplaceRule& rule, KeptReplaceTarget& target,
                       std::string* text) {
  target = KeptReplaceTarget();
  Place place;
  if (const int err = PlaceOf(path, rule, place)) return err;
  // Inside an opened directory a link is never followed.
  const bool no_follow = rule.no_follow || rule.dir;
  if (text == nullptr) {
    // Without a rule a link is looked at as itself too: it is replaced, and
    // what it names keeps nothing of ours.
    const bool follow = Guarded(rule) && !no_follow;
    if (fstatat(place.dirfd, place.name.c_str(), &target.st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? 0 : errno;
    if (const int err = Refusal(target.st, rule)) return err;
    target.exists = !S_ISLNK(target.st.st_mode);
    return 0;
  }
  // Read through a descriptor that is the file itself (never what a link
  // names under no_follow); the replacement renames onto the same name, which
  // replaces a link put there meanwhile instead of writing through it.
  const int fd =
      openat(place.dirfd, place.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return errno == ENOENT ? 0 : errno;  // ELOOP for a link under no_follow
  int err = fstat(fd, &target.st) != 0 ? errno : 0;
  if (err == 0) err = Refusal(target.st, rule);
  if (err == 0 && !S_ISREG(target.st.st_mode)) err = EINVAL;
  if (err == 0 && !ReadWholeFd(fd, *text)) err = errno != 0 ? errno : EIO;
  close(fd);
  if (err == 0) target.exists = true;
  return err;
}

int ReplaceKept(const std::string& path, std::string_view text, const KeptReplaceTarget& target, mode_t mode,
                bool keep_mode, const KeptReplaceRule& rule) {
  Place place;
  if (const int err = PlaceOf(path, rule, place)) return err;
  // An owner of -1 (a program directory that could not be looked at) would
  // leave a new file the writer's: nothing is created then, not even the
  // temporary file.
  if (!target.exists && UnknownOwner(rule)) return EPERM;
  std::string temp;
  const int fd = CreateTemp(place, temp);
  if (fd < 0) return errno;
  int err = WriteText(fd, text);
  if (err == 0 && target.exists) {
    // Owner first: a change of owner can clear the set-id bits that fchmod
    // then restores. Without the right to give the file away (a writer
    // without raised rights) it keeps the writer's owner; with raised rights
    // a file left to root would be lost to the account that reads it.
    if (fchown(fd, target.st.st_uid, target.st.st_gid) != 0 && Guarded(rule)) err = errno;
    if (err == 0 && fchmod(fd, keep_mode ? (target.st.st_mode & 07777) : mode) != 0) err = errno;
  } else if (err == 0) {
    if (rule.owner && fchown(fd, *rule.owner, rule.group.value_or(static_cast<gid_t>(-1))) != 0)
      err = errno;
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && renameat(place.dirfd, temp.c_str(), place.dirfd, place.name.c_str()) != 0) err = errno;
  if (err != 0) unlinkat(place.dirfd, temp.c_str(), 0);
  return err;
}

int ReplaceFileKept(const std::string& path, std::string_view text, mode_t mode, bool keep_mode,
                    const KeptReplaceRule& rule) {
  KeptReplaceTarget target;
  if (const int err = ExamineKeptReplace(path, rule, target, nullptr)) return err;
  return ReplaceKept(path, text, target, mode, keep_mode, rule);
}

int RemoveKept(const std::string& path, const KeptReplaceRule& rule) {
  if (UnknownOwner(rule)) return EPERM;
  Place place;
  if (const int err = PlaceOf(path, rule, place)) return err;
  return unlinkat(place.dirfd, place.name.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace plat
