// Debug log writer and hex dump. Any thread; takes LogLock per line.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/core/log_files.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/thread_registry.h"
#include "platform/clock.h"
#include "platform/program_dir.h"

namespace {

int debug_fd = -1;
int debug_day = -1;  // day of the month the file was opened on; -1 = none
bool debug_oversize = false;

// Builds "(slot) - h:mm:ss:mmm " into buf; returns its length.
int LinePrefix(char* buf, size_t size, const plat::LocalTime& t) {
  return snprintf(buf, size, "(%u) - %u:%02u:%02u:%03u ", ThreadStatusSlot(), static_cast<unsigned>(t.hour),
                  static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second), static_cast<unsigned>(t.ms));
}

void CloseDebugFile() {
  if (debug_fd >= 0) close(debug_fd);
  debug_fd = -1;
}

// Opens the debug log, first moving an old or oversize one to the backup name.
void OpenDebugFile(const plat::LocalTime& now) {
  const std::string dir = plat::ProgramDir();
  const std::string log = dir + Names().debug_log;
  const std::string bak = dir + Names().debug_bak;
  struct stat st;
  if (stat(log.c_str(), &st) == 0) {
    plat::LocalTime made = plat::LocalAt(st.st_mtim.tv_sec);
    bool other_day = made.year != now.year || made.month != now.month || made.day != now.day;
    if (debug_oversize || other_day) {
      unlink(bak.c_str());
      if (rename(log.c_str(), bak.c_str()) != 0) truncate(log.c_str(), 0);
    }
  }
  debug_oversize = false;
  debug_fd = open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (debug_fd < 0) return;
  debug_day = now.day;
  // The file's time stands for the day it was opened on: the next opening
  // rotates it when that day is not today.
  futimens(debug_fd, nullptr);
}

}  // namespace

void WriteDebugLog(const char* text) {
  if (!DebugOn()) return;
  plat::CritSecLock lock(LogLock);
  const plat::LocalTime now = plat::LocalNow();
  const uint64_t max_size = Settings()->DebugMaxSize;
  if (debug_fd >= 0 && max_size != 0) {
    struct stat st;
    if (fstat(debug_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > max_size) {
      debug_oversize = true;
      debug_day = -1;
    }
  }
  if (debug_day != now.day || !text) {
    CloseDebugFile();
    if (!text) return;
  }
  if (debug_fd < 0 && StopFlag.load() == 0) OpenDebugFile(now);
  if (debug_fd < 0) return;
  char prefix[64];
  int n = LinePrefix(prefix, sizeof prefix, now);
  std::string line(prefix, static_cast<size_t>(n > 0 ? n : 0));
  line += text;
  line += "\r\n";
  WriteAll(debug_fd, line.data(), line.size());
}

void DebugLogf(const char* format, ...) {
  if (!DebugOn()) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(copy);
    WriteDebugLog(small);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  big.resize(static_cast<size_t>(n));
  WriteDebugLog(big.c_str());
}

void DebugHexDump(const void* data, size_t length) {
  if (!DebugOn()) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t off = 0; off < length; off += 16) {
    const size_t run = length - off < 16 ? length - off : 16;
    char line[128];
    size_t pos = 0;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) {
        memcpy(line + pos, "  ", 2);
        pos += 2;
      }
      if (i < run)
        pos += static_cast<size_t>(snprintf(line + pos, sizeof line - pos, "%02X ", p[off + i]));
      else {
        memcpy(line + pos, "   ", 3);
        pos += 3;
      }
    }
    memset(line + pos, ' ', 10);
    pos += 10;
    for (size_t i = 0; i < run; ++i) {
      unsigned char c = p[off + i];
      line[pos++] = (c >= 32 && c <= 126) ? static_cast<char>(c) : ' ';
    }
    line[pos] = 0;
    WriteDebugLog(line);
  }
}

void WriteDebugLogAndCloseFromFault(const char* text) {
  if (!LogLock.TryEnterFor(100)) return;
  if (debug_fd >= 0 && DebugOn()) {
    char line[256];
    const plat::LocalTime now = plat::LocalNow();
    int n = LinePrefix(line, sizeof line, now);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) {
      int m = snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s\r\n", text);
      if (m > 0) WriteAll(debug_fd, line, strnlen(line, sizeof line));
    }
  }
  CloseDebugFile();
  LogLock.Leave();
}

void ResetDebugLogForTest() {
  plat::CritSecLock lock(LogLock);
  CloseDebugFile();
  debug_day = -1;
  debug_oversize = false;
}
