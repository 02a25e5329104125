// Program path and directory from /proc/self/exe.
#include "platform/program_dir.h"

#include <limits.h>
#include <mutex>
#include <unistd.h>

namespace plat {
namespace {

std::mutex dir_mutex;
// Guarded by dir_mutex: a test may set these while another thread reads them.
std::string dir_override;
bool has_override = false;

}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so n bounds the string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

const std::string& ProgramDir() {
  // Computed once, on the first call: /opt/k/KAVRIXS gives /opt/k/, and a path with no slash gives
  // "".
  static const std::string from_exe = [] {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }();
  std::lock_guard<std::mutex> lock(dir_mutex);
  return has_override ? dir_override : from_exe;
}

void SetProgramDirForTest(const std::string& dir) {
  std::lock_guard<std::mutex> lock(dir_mutex);
  dir_override = dir;
  // An empty dir stays empty, so ProgramDir() then returns "" as if unknown.
  if (!dir_override.empty() && dir_override.back() != '/') dir_override += '/';
  has_override = true;
}

}  // namespace plat
