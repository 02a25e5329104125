// Kept replacement over open/lstat, mkostemp, fchown, fchmod, fsync and rename.
#include "platform/kept_replace.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace plat {
namespace {

bool Guarded(const KeptReplaceRule& rule) { return rule.no_follow || rule.owner.has_value(); }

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

int ExamineKeptReplace(const std::string& path, const KeptReplaceRule& rule, KeptReplaceTarget& target,
                       std::string* text) {
  target = KeptReplaceTarget();
  if (text == nullptr) {
    // Without a rule a link is looked at as itself too: it is replaced, and
    // what it names keeps nothing of ours.
    const bool follow = Guarded(rule) && !rule.no_follow;
    if ((follow ? stat(path.c_str(), &target.st) : lstat(path.c_str(), &target.st)) != 0)
      return errno == ENOENT ? 0 : errno;
    if (const int err = Refusal(target.st, rule)) return err;
    target.exists = !S_ISLNK(target.st.st_mode);
    return 0;
  }
  // Read through a descriptor that is the file itself (never what a link
  // names under no_follow); the replacement renames onto the same name, which
  // replaces a link put there meanwhile instead of writing through it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rule.no_follow ? O_NOFOLLOW : 0));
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
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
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
    // An owner of -1 (a program directory that could not be looked at) would
    // leave the file the writer's: nothing is created then.
    if (rule.owner && *rule.owner == static_cast<uid_t>(-1)) err = EPERM;
    if (err == 0 && rule.owner && fchown(fd, *rule.owner, rule.group.value_or(static_cast<gid_t>(-1))) != 0)
      err = errno;
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(temp.c_str());
  return err;
}

int ReplaceFileKept(const std::string& path, std::string_view text, mode_t mode, bool keep_mode,
                    const KeptReplaceRule& rule) {
  KeptReplaceTarget target;
  if (const int err = ExamineKeptReplace(path, rule, target, nullptr)) return err;
  return ReplaceKept(path, text, target, mode, keep_mode, rule);
}

}  // namespace plat
