// Console lines for the operator. Any thread; console_lock is innermost (the
// log writers report an unwritable file while they hold LogLock).
#include "gateway/core/operator_console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

#include "platform/crit_sec.h"
#include "platform/no_destroy.h"
#include "platform/program_dir.h"

namespace {

plat::CritSec console_lock;
std::atomic<bool> started{false};

// Log files already reported as unwritable (under console_lock).
std::set<std::string>& Unwritable() {
  static plat::NoDestroy<std::set<std::string>> paths;
  return paths.value;
}

// The program's file name without its directory, e.g. "/opt/gw/bin/gateway" gives "gateway"; a
// fixed name is used when the path ends in a slash or is empty.
std::string ProgramName() {
  const std::string path = plat::ProgramPath();
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "KAVRIXS" : name;
}

// Measures the text on a copy of args, since vsnprintf uses up the list it reads; the buffer holds
// n + 1 bytes for the terminator, which is then trimmed. Empty on a formatting error.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Partial writes resume where they stopped, and the lock is held for the whole line, so lines from
// different threads never interleave.
void Emit(int fd, const std::string& line) {
  plat::CritSecLock lock(console_lock);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n <= 0) return;  // a closed console loses the line, nothing else
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void ConsoleError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Emit(STDERR_FILENO, ProgramName() + ": " + text + "\n");
}

void ConsoleLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  Emit(STDOUT_FILENO, text + "\n");
}

// Reports each path once until ConsoleLogWritable clears it; ConsoleError runs after the block
// ends because Emit takes console_lock itself.
void ConsoleLogUnwritable(const std::string& path, int error) {
  {
    plat::CritSecLock lock(console_lock);
    if (!Unwritable().insert(path).second) return;
  }
  ConsoleError("cannot write the log file %s: %s", path.c_str(), strerror(error));
}

// After this, a later failure on the same path is reported again.
void ConsoleLogWritable(const std::string& path) {
  plat::CritSecLock lock(console_lock);
  Unwritable().erase(path);
}

void ConsoleMarkStarted() { started.store(true); }
bool ConsoleStarted() { return started.load(); }
