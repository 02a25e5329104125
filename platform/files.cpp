// File helpers over stat, readdir and fnmatch, the loop that writes a whole
// buffer, and the append of a whole line to a log that several processes
// share (held under an open-file-description lock on the file, waited for
// briefly).
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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

// How long lines wait for another process's lock on their file. Writers
// take only write locks, each for one write; a shared (read) lock is held by
// a process that may only read the file, as long and as often as it likes.
// The time a file's lines waited is summed over a second: once it reaches
// kReaderWait, lines to that file do not wait for readers for the rest of
// that second, so a reader that lets go now and then costs no more than one
// that never does. A write lock is waited for kWriterWait at most per line;
// when that runs out, lines to that file wait for no lock for kHeldOff. A
// line not given the lock is appended without it, as on a file system
// without locks, and counted (TakeAppendsWithoutLock).
constexpr std::chrono::milliseconds kReaderWait{100};
constexpr std::chrono::seconds kWriterWait{1};
constexpr std::chrono::seconds kHeldOff{1};

using Clock = std::chrono::steady_clock;

// The waits of one file, by device and inode: a few slots, no heap (a fault
// report appends too).
struct FileWaits {
  dev_t device = 0;
  ino_t inode = 0;
  Clock::time_point second_began{};  // of the second being summed
  Clock::duration waited{};          // in that second
  Clock::time_point readers_off{};   // no wait for readers before this
  Clock::time_point writers_off{};   // no wait for writers before this
  Clock::time_point used{};          // last looked at, for reuse of the slot
};
std::mutex waits_mu;
std::array<FileWaits, 8> waits;  // under waits_mu

std::atomic<uint64_t> appends_without_lock{0};

// How long a line to st's file may wait for readers and for a writer now.
struct WaitBudget {
  Clock::duration readers{};
  Clock::duration writer{};
};

FileWaits& SlotOf(const struct stat& st) {  // waits_mu held
  FileWaits* slot = &waits[0];
  for (FileWaits& f : waits) {
    if (f.device == st.st_dev && f.inode == st.st_ino) return f;
    if (f.used < slot->used) slot = &f;  // the one idle longest (or free)
  }
  *slot = FileWaits{};
  slot->device = st.st_dev;
  slot->inode = st.st_ino;
  return *slot;
}

WaitBudget BudgetOf(const struct stat& st, Clock::time_point now) {
  std::lock_guard lock(waits_mu);
  FileWaits& f = SlotOf(st);
  f.used = now;
  if (now - f.second_began >= std::chrono::seconds(1)) {
    f.second_began = now;
    f.waited = {};
  }
  WaitBudget budget;
  if (now >= f.readers_off && f.waited < kReaderWait) budget.readers = kReaderWait - f.waited;
  if (now >= f.writers_off) budget.writer = kWriterWait;
  return budget;
}

// Adds a wait that began at start and ended at now to st's file's second;
// holds readers off for the rest of it when the sum reached kReaderWait,
// and every lock off for kHeldOff when a writer was waited for in vain.
void Waited(const struct stat& st, Clock::time_point start, Clock::time_point now, bool writer_outwaited) {
  std::lock_guard lock(waits_mu);
  FileWaits& f = SlotOf(st);
  f.used = now;
  f.waited += now - start;
  if (f.waited >= kReaderWait) f.readers_off = std::max(f.readers_off, f.second_began + std::chrono::seconds(1));
  if (writer_outwaited) {
    f.readers_off = std::max(f.readers_off, now + kHeldOff);
    f.writers_off = now + kHeldOff;
  }
}

// Drops the write lock of TakeWriteLock.
void DropWriteLock(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0 && errno == EINTR) {
  }
}

// Takes a write lock on the whole of fd's file, held by fd's open file
// description: another process's opening of the file waits for it, the
// other threads of this process that write through fd share it (they are
// kept apart by their own lock). Another's lock is waited for as the
// budgets above allow. False when not taken (held by another beyond the
// wait, counted, or a file system without such locks).
bool TakeWriteLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  const auto start = Clock::now();
  // A file that cannot be told apart is waited for in full each time.
  const WaitBudget budget = known ? BudgetOf(st, start) : WaitBudget{kReaderWait, kWriterWait};
  auto pause = std::chrono::microseconds(100);
  bool paused = false;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      if (paused && known) Waited(st, start, Clock::now(), false);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return false;  // no such locks here
    struct flock holder = lock;
    if (fcntl(fd, F_OFD_GETLK, &holder) != 0) {
      holder.l_type = F_RDLCK;  // not known: waited for no longer than a reader
    } else if (holder.l_type == F_UNLCK) {
      continue;  // gone meanwhile
    }
    const auto now = Clock::now();
    const bool writer = holder.l_type == F_WRLCK;
    const Clock::duration allowed = writer ? budget.writer : budget.readers;
    if (now - start >= allowed) {
      if (paused && known) Waited(st, start, now, writer);
      appends_without_lock.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // A writer holds the lock for one write: short pauses, growing a little.
    paused = true;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, allowed - (now - start)));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

// AppendWhole's work. A part of the line left by a failed write is cut off
// again only under the lock (locked), and only when nothing was appended
// behind it since (a writer that went without the lock); without the lock
// another process may have appended meanwhile and the file is left as it is.
int AppendOrCutBack(int fd, const char* bytes, size_t size, bool locked) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : ENOSPC;
    if (done > 0 && locked) {
      if (cut_back_hook) cut_back_hook(fd);
      // After an append the offset is the end of what this write put there.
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
  // with another's line behind it. Without the lock (none here, or held by
  // another beyond the wait) the line is still written, and not cut back.
  const bool locked = TakeWriteLock(fd);
  const int error = AppendOrCutBack(fd, static_cast<const char*>(data), size, locked);
  if (locked) DropWriteLock(fd);
  return error;
}

uint64_t TakeAppendsWithoutLock() { return appends_without_lock.exchange(0, std::memory_order_relaxed); }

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
