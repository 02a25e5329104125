// Debug log writer and hex dump. Any thread; takes LogLock per line, and
// each line is appended whole or not at all.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/core/log_files.h"
#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/no_destroy.h"
#include "platform/program_dir.h"

namespace {

int debug_fd = -1;
int debug_day = -1;  // day of the month the file was opened on; -1 = none
bool debug_oversize = false;
plat::NoDestroy<std::string> debug_path;  // of the open file
bool debug_failing = false;    // its last line could not be written

// Log lines appended without their file's lock (another process held it
// beyond the wait) are told in the debug log once a minute at most, in a
// line of its own after the line being written; that notice goes through
// the same append and is counted for the next one, never told from inside.
constexpr uint32_t kUnlockedNoticeEveryMs = 60000;
uint32_t unlocked_notice_at = 0;  // TickMs of the last notice (under LogLock)
bool unlocked_noticed = false;    // a notice was written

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
  debug_fd = open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (debug_fd < 0) {
    ConsoleLogUnwritable(log, errno);
    return;
  }
  ConsoleLogWritable(log);
  debug_path.value = log;
  debug_failing = false;
  debug_day = now.day;
  // The file's time stands for the day it was opened on: the next opening
  // rotates it when that day is not today.
  futimens(debug_fd, nullptr);
}

bool HasControlByte(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// One conversion formatted alone (spec holds no '*').
template <typename T>
std::string FormatOne(const std::string& spec, T value) {
  const int n = snprintf(nullptr, 0, spec.c_str(), value);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<size_t>(n));
  return out;
}

// printf of format and args, with the text of every %s and %c conversion
// passed through EscapeControlBytes. Takes the conversions that the
// gateway's formats use: flags, widths and precisions (also '*'), the length
// modifiers hh, h, l, ll, j, z, t, L and the conversions d i u o x X c s p
// e E f F g G a A %.
std::string FormatEscaped(const char* format, va_list args) {
  std::string out;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    std::string spec = "%";
    ++p;
    while (*p && std::strchr("-+ #0", *p)) spec += *p++;
    auto number = [&] {
      if (*p == '*') {
        spec += std::to_string(va_arg(args, int));
        ++p;
      }
      while (*p >= '0' && *p <= '9') spec += *p++;
    };
    number();
    if (*p == '.') {
      spec += *p++;
      number();
    }
    std::string length;
    while (*p && std::strchr("hljztL", *p)) length += *p++;
    const char conversion = *p ? *p++ : '\0';
    spec += length;
    spec += conversion;
    switch (conversion) {
      case 'd':
      case 'i':
        if (length == "l") out += FormatOne(spec, va_arg(args, long));
        else if (length == "ll") out += FormatOne(spec, va_arg(args, long long));
        else if (length == "j") out += FormatOne(spec, va_arg(args, intmax_t));
        else if (length == "z" || length == "t") out += FormatOne(spec, va_arg(args, ptrdiff_t));
        else out += FormatOne(spec, va_arg(args, int));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (length == "l") out += FormatOne(spec, va_arg(args, unsigned long));
        else if (length == "ll") out += FormatOne(spec, va_arg(args, unsigned long long));
        else if (length == "j") out += FormatOne(spec, va_arg(args, uintmax_t));
        else if (length == "z" || length == "t") out += FormatOne(spec, va_arg(args, size_t));
        else out += FormatOne(spec, va_arg(args, unsigned));
        break;
      case 'c':
        out += EscapeControlBytes(FormatOne(spec, va_arg(args, int)));
        break;
      case 's':
        out += EscapeControlBytes(FormatOne(spec, va_arg(args, const char*)));
        break;
      case 'p':
        out += FormatOne(spec, va_arg(args, void*));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") out += FormatOne(spec, va_arg(args, long double));
        else out += FormatOne(spec, va_arg(args, double));
        break;
      default:
        return out;  // not a conversion these formats use: the rest is left out
    }
  }
  return out;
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
  const int n = LinePrefix(prefix, sizeof prefix, now);
  const size_t prefix_length = static_cast<size_t>(n > 0 ? n : 0);
  std::string line(prefix, prefix_length);
  line += text;
  line += "\r\n";
  AppendLogLine(debug_fd, debug_path.value, &debug_failing, line);
  if (unlocked_noticed && plat::TickMs() - unlocked_notice_at < kUnlockedNoticeEveryMs) return;
  const uint64_t unlocked = plat::TakeAppendsWithoutLock();
  if (unlocked == 0) return;
  unlocked_notice_at = plat::TickMs();
  unlocked_noticed = true;
  line.resize(prefix_length);
  line += "Log lines written without their file's lock (another process held it): " + std::to_string(unlocked) +
          "\r\n";
  AppendLogLine(debug_fd, debug_path.value, &debug_failing, line);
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
  std::string big;
  const char* text = small;
  if (static_cast<size_t>(n) >= sizeof small) {
    va_list again;
    va_copy(again, copy);
    big.assign(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.resize(static_cast<size_t>(n));
    text = big.c_str();
  }
  // The arguments carry outside bytes (addresses, names, URLs): when a
  // control byte came out, the line is formatted again with every %s and %c
  // value escaped, the format's own text staying as it is.
  if (HasControlByte(text, static_cast<size_t>(n))) {
    const std::string escaped = FormatEscaped(format, copy);
    va_end(copy);
    WriteDebugLog(escaped.c_str());
    return;
  }
  va_end(copy);
  WriteDebugLog(text);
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
      if (m > 0) plat::AppendWhole(debug_fd, line, strnlen(line, sizeof line));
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
  unlocked_noticed = false;
}
