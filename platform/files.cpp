// File helpers over stat, readdir and fnmatch, and the loop that writes a
// whole buffer.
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

}  // namespace plat
