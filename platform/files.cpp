// File helpers over stat, readdir and fnmatch, the loop that writes a whole
// buffer, and the append of a whole line to a log that several processes
// share (held under an open-file-description lock on the file).
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace {

// Only "*" and "?" are wildcards: "[" and "\" stand for themselves.
std::string EscapeForFnmatch(const std::string& pattern) {
  std::string escaped;
  for (char c : pattern) {
    if (c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Test seam: runs between a failed write and the cut-back of its part.
void (*cut_back_hook)(int fd) = nullptr;

// Takes (F_WRLCK, waiting for other holders) or drops (F_UNLCK) a write lock
// on the whole of fd's file, held by fd's open file description: another
// process's opening of the file waits for it, the other threads of this
// process that write through fd share it (they are kept apart by their own
// lock). False when not taken (a file system without such locks).
bool LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  for (;;) {
    if (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// AppendWhole's work, with the lock (if any) held.
int AppendOrCutBack(int fd, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : ENOSPC;
    if (done > 0) {
      if (cut_back_hook) cut_back_hook(fd);
      // After an append the offset is the end of what this write put there;
      // the file is cut back only when nothing was appended behind it since
      // (a writer that does not take the lock).
      const off_t end = lseek(fd, 0, SEEK_CUR);
      struct stat st;
      if (end >= static_cast<off_t>(done) && fstat(fd, &st) == 0 && st.st_size == end)
        (void)!ftruncate(fd, end - static_cast<off_t>(done));
    }
    return error;
  }
  return 0;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

FileStamp GetFileStamp(const std::string& path) {
  FileStamp s;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  s.inode = st.st_ino;
  return s;
}

std::vector<FoundFile> FindFiles(const std::string& dir, const std::string& pattern, bool with_dirs) {
  std::vector<FoundFile> found;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return found;
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base += '/';
  const std::string glob = EscapeForFnmatch(pattern);
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (fnmatch(glob.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    struct stat st;
    if (lstat((base + name).c_str(), &st) != 0) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !(with_dirs && is_dir)) continue;
    found.push_back({name, is_dir, st.st_mtim.tv_sec, static_cast<int64_t>(st.st_size)});
  }
  closedir(d);
  return found;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool TouchFile(int fd) { return futimens(fd, nullptr) == 0; }

bool WriteAll(int fd, const void* data, size_t size) {
  return PutAll(data, size, [fd](const char* bytes, size_t n) { return write(fd, bytes, n); });
}

int AppendWhole(int fd, const void* data, size_t size) {
  // Under the lock no other process appends between a short write and its
  // cut-back: the cut never takes another's line, and a part is never left
  // with another's line behind it. Without the lock the line is still
  // written, as before.
  const bool locked = LockWholeFile(fd, F_WRLCK);
  const int error = AppendOrCutBack(fd, static_cast<const char*>(data), size);
  if (locked) LockWholeFile(fd, F_UNLCK);
  return error;
}

void SetAppendCutBackHookForTest(void (*hook)(int fd)) { cut_back_hook = hook; }

int ReplaceFile(const std::string& path, const void* data, size_t size, unsigned mode) {
  const std::string temp = path + "." + std::to_string(getpid()) + ".TMP";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  int error = WriteAll(fd, data, size) ? 0 : (errno != 0 ? errno : ENOSPC);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(temp.c_str());
  return error;
}

}  // namespace plat
