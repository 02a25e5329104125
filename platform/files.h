// File helpers: existence, change stamps, case-insensitive wildcard listing,
// whole-file reads, whole-buffer writes, whole-line appends and whole-file
// replacements. Listings never follow symbolic links.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace plat {

// True when the path exists (file or directory).
bool FileExists(const std::string& path);

// What tells a changed file from an unchanged one: modification time in
// nanoseconds, size and inode. Two saves in one tick and a replacement by
// rename both show as a change.
struct FileStamp {
  bool exists = false;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp GetFileStamp(const std::string& path);

struct FoundFile {
  std::string name;  // entry name, no directory
  bool is_dir = false;
  time_t mtime = 0;
  int64_t size = 0;
};

// Entries of dir whose names match pattern ("*", "?" wildcards, any case):
// regular files, plus directories when with_dirs. Symlinks are never listed.
std::vector<FoundFile> FindFiles(const std::string& dir, const std::string& pattern, bool with_dirs = false);

// Reads a whole regular file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);

// The loop of WriteAll and SendAll: calls put(bytes, n) -> bytes taken (an
// ssize_t) until all size bytes are taken, again after EINTR; false when a
// call fails or takes nothing.
template <typename Put>
bool PutAll(const void* data, size_t size, Put put) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const auto n = put(bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all size bytes to fd, retrying short writes and EINTR; false on an
// error. No heap and no lock: the fault report calls it too.
bool WriteAll(int fd, const void* data, size_t size);

// Appends size bytes to fd (opened with O_APPEND) whole or not at all: a
// short write is completed, and when the rest cannot be written (a full
// disk) the part already written is cut off again, so that the file never
// ends in part of a line. 0 when written, else the errno value of the
// failure. The write and the cut-back are made under a write lock on the
// whole file held by fd's open file description, so that other processes
// appending to the same file (instances sharing a log) wait meanwhile and
// never lose a line to the cut or find a part before theirs; the caller keeps
// the process's other writers of fd away. Another process's lock is waited
// for a bounded time: a shared lock (a process that may only read the file
// can hold one as long and as often as it likes) 100 ms in each second at
// most, summed over the lines to the file, and not at all for the rest of
// the second once that is spent; a write lock a second at most per line,
// and after such a wait ran out no lock for a second. Logging never stops
// for another's lock. Where the lock is not taken (held by another beyond
// the wait, or a file system without such locks) the line is appended
// without it, and a part left by a failed write stays in the file.
int AppendWhole(int fd, const void* data, size_t size);

// The number of lines AppendWhole appended without the lock because another
// process held it beyond the wait, since the last call (any thread).
uint64_t TakeAppendsWithoutLock();

// Test seam: hook(fd) runs in AppendWhole when a write failed after part of
// the line went out, before the part is cut back (nullptr: none).
void SetAppendCutBackHookForTest(void (*hook)(int fd));

// Replaces the file at path with size bytes (mode applied to a new file): they
// go to a temporary file "<path>.<pid>.TMP" beside it, which is renamed over
// path, so that a reader, a crash or a full disk never finds path empty or
// half written. 0 when replaced, else the errno value (path unchanged).
int ReplaceFile(const std::string& path, const void* data, size_t size, unsigned mode);

// Sets the last-write time of an open file to now; false when refused.
bool TouchFile(int fd);

}  // namespace plat
