// Daily access and error logs. Any thread; takes LogLock per line (for an
// access line only around the day's file and the time, the write is made
// after it is left, under the file's own write lock: the file is opened for
// appending, each line goes to its end whole or not at all, and it stays
// open until its last writer is done). Fields that
// clients control (user, URL, referer, user agent, texts) are written with
// control bytes as %XX so no one can forge a log line, and the password of a
// URL's user information is masked.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "gateway/core/log_files.h"
#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/program_dir.h"

namespace {

// An open log file, closed when its last holder lets go. Its lines are
// appended under write_lock, whole or not at all (a full disk leaves no
// part of a line behind for the next one to run into).
struct OpenLog {
  OpenLog(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;
  ~OpenLog() { close(fd); }
  bool Append(const std::string& line) const {
    std::lock_guard<std::mutex> guard(write_lock);
    return AppendLogLine(fd, path, &failing, line);
  }
  const int fd;
  const std::string path;
  mutable std::mutex write_lock;  // innermost but for the console's
  mutable bool failing = false;   // under write_lock
};

struct DailyLog {
  std::shared_ptr<const OpenLog> file;  // null while none is open
  int day = -1;  // day of the month it was opened on
};

DailyLog access_log;
DailyLog error_log;

std::string Address(const sockaddr_in* client) {
  if (!client) return "127.0.0.1";
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&client->sin_addr.s_addr);
  char buf[16];
  snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

// Control bytes (and DEL) as %XX; everything else unchanged.
std::string Clean(std::string_view s) { return EscapeControlBytes(s); }

}  // namespace

std::string MaskUrlPassword(std::string url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t host = scheme + 3;
  size_t end = url.find_first_of("/?#", host);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < host) return url;
  size_t colon = url.find(':', host);
  if (colon == std::string::npos || colon > at) return url;
  url.replace(colon + 1, at - colon - 1, "***");
  return url;
}

namespace {

std::string UrlField(const char* url, bool truncate_query) {
  std::string u = url ? url : "";
  if (truncate_query) {
    size_t q = u.find('?');
    if (q != std::string::npos) u.resize(q);
  }
  return Clean(MaskUrlPassword(u));
}

std::string UserField(const char* user) { return (user && *user) ? Clean(user) : std::string("-"); }

// "[dd/Mon/yyyy:hh:mm:ss +hhmm]"
std::string TimeStamp(const plat::LocalTime& t) {
  const long bias = -t.gmtoff_sec / 60;  // UTC minus local time, minutes
  const long abs_bias = bias < 0 ? -bias : bias;
  char buf[64];
  snprintf(buf, sizeof buf, "[%02d/%s/%04d:%02d:%02d:%02d %s%02ld%02ld]", t.day, plat::MonthAbbrev(t.month), t.year,
           t.hour, t.minute, t.second, bias > 0 ? "-" : "+", abs_bias / 60, abs_bias % 60);
  return buf;
}

std::string DayFileName(const char* prefix, const plat::LocalTime& t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s%04d%02d%02d.LOG", prefix, t.year, t.month, t.day);
  return plat::ProgramDir() + buf;
}

// Opens, keeps or closes the day's file (named with prefix); true when a line
// may be written. The name is made only when a file is opened.
bool PrepareDailyLog(DailyLog& log, const char* method, const plat::LocalTime& now, const char* prefix) {
  if (!(log.day == now.day && method)) {
    log.file.reset();
    if (!method) return false;
  }
  if (!log.file && StopFlag.load() == 0) {
    const std::string path = DayFileName(prefix, now);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) {
      try {
        log.file = std::make_shared<const OpenLog>(fd, path);
      } catch (const std::bad_alloc&) {
        close(fd);
        return false;
      }
      log.day = now.day;
      ConsoleLogWritable(path);
    } else {
      ConsoleLogUnwritable(path, errno);
    }
  }
  return log.file != nullptr;
}

void CloseDailyLog(DailyLog& log) {
  log.file.reset();
  log.day = -1;
}

}  // namespace

void WriteAccessLog(const sockaddr_in* client, const char* user, const char* method, const char* url, uint32_t status,
                    uint32_t bytes, const char* referer, const char* user_agent) {
  const bool truncate = Settings()->LogTruncateUrlQuery != 0;
  // The fields around the time stamp are made before the lock is taken, so
  // that the lock is held only for the time, the file and the write.
  std::string head, tail;
  if (method) {
    head = Address(client) + " " + UserField(user) + " ";
    tail = " \"" + Clean(method) + " " + UrlField(url, truncate) + "\" " + std::to_string(status) + " " +
           std::to_string(bytes) + " \"" + UrlField(referer, truncate) + "\" \"" + Clean(user_agent ? user_agent : "") +
           "\"\r\n";
  }
  plat::LocalTime now;
  std::shared_ptr<const OpenLog> file;
  {
    plat::CritSecLock lock(LogLock);
    now = plat::LocalNow();
    if (!PrepareDailyLog(access_log, method, now, Names().access_prefix.c_str())) return;
    file = access_log.file;
  }
  head += TimeStamp(now);
  head += tail;
  file->Append(head);
}

int WriteErrorLog(const sockaddr_in* client, const char* user, const char* method, const char* url,
                  const char* user_agent, const char* error_text) {
  const std::string address = Address(client);
  const bool truncate = Settings()->LogTruncateUrlQuery != 0;
  plat::CritSecLock lock(LogLock);
  const plat::LocalTime now = plat::LocalNow();
  if (!PrepareDailyLog(error_log, method, now, "ERROR-")) return 0;
  std::string line = address + " " + UserField(user) + " " + TimeStamp(now) + " \"" + Clean(method) + " " +
                     UrlField(url, truncate) + "\" \"" + Clean(user_agent ? user_agent : "") + "\" \"" +
                     Clean(error_text ? error_text : "") + "\"\r\n";
  return error_log.file->Append(line) ? 1 : 0;
}

bool AccessLogOpen() {
  plat::CritSecLock lock(LogLock);
  return access_log.file != nullptr;
}

void ResetDailyLogsForTest() {
  plat::CritSecLock lock(LogLock);
  CloseDailyLog(access_log);
  CloseDailyLog(error_log);
}
