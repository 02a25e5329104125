// RADIUS log writer and the directory reload. The writer runs on RADIUS
// workers under RadiusLogLock, which lives for the whole process and under
// which only the console's lock is taken; each line goes out whole or not at
// all on a descriptor opened with O_APPEND, so lines of several instances
// never tear and a full disk leaves no part of a line behind.
// The reload runs on the starting thread before any RADIUS thread exists.
#include "gateway/identity/radius_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/identity/header_enrichment.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "platform/ascii_case.h"
#include "platform/crit_sec.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/no_destroy.h"
#include "platform/program_dir.h"

namespace {

struct LogState {
  plat::CritSec lock;  // RadiusLogLock
  int fd = -1;
  int year = 0, month = 0, day = 0;  // local date the open file belongs to
  std::string path;                  // of the open file
  bool failing = false;              // its last line could not be written
};

plat::NoDestroy<LogState> state;

constexpr size_t kReadChunk = 1 << 16;
constexpr char kCtrlZ = 26;

// A value as the log may hold it: one field, one line.
std::string FieldValue(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == ',' || c == '"' || u < 32 || u == 127) c = '_';
  }
  return out;
}

bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

void AddField(std::string& line, const char* name, const char* value) {
  if (!Given(value)) return;
  line += ',';
  line += name;
  line += '=';
  line += FieldValue(value);
}

// The HHE text between its quotes: a final CR LF dropped, CR and LF escaped,
// no quote and no other control byte left.
std::string HHEValue(const char* text) {
  std::string_view v(text);
  if (v.size() > 2 && v.substr(v.size() - 2) == "\r\n") v.remove_suffix(2);
  std::string out = EscapeCRLF(v);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"')
      c = '\'';
    else if (u < 32 || u == 127)
      c = '_';
  }
  return out;
}

void CloseLocked() {
  if (state.value.fd >= 0) close(state.value.fd);
  state.value.fd = -1;
}

bool IsYesDefault(const std::string& value, bool def) { return value.empty() ? def : IsYes(value.c_str()) != 0; }

}  // namespace

std::string EscapeCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string UnescapeCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[i + 1] == 'r' ? '\r' : '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string RadiusLogFileName(int year, int month, int day) {
  char name[32];
  snprintf(name, sizeof name, "%s%04d%02d%02d.LOG", kRadiusLogPrefix, year, month, day);
  return name;
}

namespace {

// The time field that follows the event: ",dd/Mon/yyyy:hh:mm:ss +hhmm";
// returns its length.
int FormatStamp(const plat::LocalTime& now, char (&stamp)[64]) {
  // The bias is UTC minus local time: "+" when local time is at or ahead of UTC.
  const long bias_minutes = -now.gmtoff_sec / 60;
  const long magnitude = bias_minutes < 0 ? -bias_minutes : bias_minutes;
  const int n = snprintf(stamp, sizeof stamp, ",%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", now.day,
                         plat::MonthAbbrev(now.month), now.year, now.hour, now.minute, now.second,
                         bias_minutes <= 0 ? '+' : '-', magnitude / 60, magnitude % 60);
  return n < 0 ? 0 : std::min(n, static_cast<int>(sizeof stamp) - 1);
}

// Everything of a line after the time field, its CR LF included.
std::string FieldsAfterStamp(const RadiusLogRecord& r) {
  std::string line;
  if (Given(r.nas_address)) {
    AddField(line, "NASIP", r.nas_address);
    line += ",NASPort=" + std::to_string(static_cast<int32_t>(r.nas_port));
  }
  AddField(line, "PhoneNumber", r.phone_number);
  AddField(line, "UserName", r.user_name);
  AddField(line, "SourceIP", r.source_address);
  AddField(line, "AssignedIP", r.assigned_address);
  AddField(line, "3GPP-SGSN-MCC-MNC", r.sgsn_mcc_mnc);
  AddField(line, "3GPP-SGSN-ADDRESS", r.sgsn_address);
  AddField(line, "3GPP-RAT-TYPE", r.rat_type);
  AddField(line, "3GPP-IMSI", r.imsi);
  if (Given(r.hhe_text)) line += ",HHE=\"" + HHEValue(r.hhe_text) + "\"";
  line += "\r\n";
  return line;
}

// Takes the log lock. The holder leaves after one write, so a writer that
// finds it held tries again for a while (some 20 us) before it sleeps: the
// sleep and the wake-up call that ends it cost more than the wait. Only a
// few writers spin at a time, the others sleep at once, so that spinning
// never takes the processors the receive threads and the holder need.
void EnterLogLock() {
  constexpr int kSpins = 2048;
  constexpr int kMostSpinning = 2;
  static std::atomic<int> spinning{0};
  if (state.value.lock.TryEnterFor(0)) return;
  if (spinning.fetch_add(1, std::memory_order_relaxed) < kMostSpinning) {
    for (int i = 0; i < kSpins; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (state.value.lock.TryEnterFor(0)) {
        spinning.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  spinning.fetch_sub(1, std::memory_order_relaxed);
  state.value.lock.Enter();
}

}  // namespace

std::string RadiusFormatLogLine(const plat::LocalTime& now, const RadiusLogRecord& record) {
  char stamp[64];
  const int stamp_length = FormatStamp(now, stamp);
  std::string line = FieldValue(record.event);
  line.append(stamp, static_cast<size_t>(stamp_length));
  line += FieldsAfterStamp(record);
  return line;
}

void CloseRadiusLog() {
  plat::CritSecLock lock(state.value.lock);
  CloseLocked();
}

int WriteRadiusLog(const RadiusLogRecord& record, std::string* reason) {
  if (record.event == nullptr || !GetRadiusSettings()->RadiusEnableLog) return 1;
  try {
    // The line is put together before the lock, its time field left open;
    // under the lock only the time is read (so that times never go back from
    // one line to the next), the file is changed at a new day and the line
    // is written.
    std::string line = FieldValue(record.event);
    const size_t stamp_at = line.size();
    line += FieldsAfterStamp(record);
    EnterLogLock();
    std::unique_lock<plat::CritSec> lock(state.value.lock, std::adopt_lock);
    const plat::LocalTime now = plat::LocalNow();
    LogState& s = state.value;
    if (s.fd >= 0 && (s.year != now.year || s.month != now.month || s.day != now.day)) CloseLocked();
    if (s.fd < 0) {
      const std::string path = plat::ProgramDir() + RadiusLogFileName(now.year, now.month, now.day);
      if (StopFlag.load() != 0) {
        if (reason) *reason = path + ": the gateway is stopping";
        return 0;
      }
      s.fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kRadiusLogFileMode);
      if (s.fd < 0) {
        const int error = errno;
        ConsoleLogUnwritable(path, error);
        if (reason) *reason = path + ": " + strerror(error);
        return 0;  // tried again with the next line
      }
      ConsoleLogWritable(path);
      s.path = path;
      s.failing = false;
      s.year = now.year;
      s.month = now.month;
      s.day = now.day;
    }
    char stamp[64];
    const int stamp_length = FormatStamp(now, stamp);
    line.insert(stamp_at, stamp, static_cast<size_t>(stamp_length));
    const int error = plat::AppendWhole(s.fd, line.data(), line.size());
    if (error != 0) {
      if (!s.failing) ConsoleLogUnwritable(s.path, error);
      s.failing = true;
      if (reason) *reason = s.path + ": " + strerror(error);
      return 0;
    }
    if (s.failing) ConsoleLogWritable(s.path);
    s.failing = false;
    return 1;
  } catch (const std::bad_alloc&) {
    if (reason) *reason = "out of memory";
    return 0;
  }
}

// --- reload ---

RadiusLogFile::~RadiusLogFile() {
  if (fd_ >= 0) close(fd_);
}

bool RadiusLogFile::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) == 0 && st.st_size > kRadiusReloadTail) lseek(fd_, st.st_size - kRadiusReloadTail, SEEK_SET);
  buffer_.resize(kReadChunk);
  return true;
}

size_t RadiusLogFile::Fill(size_t n) {
  if (end_ - pos_ >= n || eof_ || fd_ < 0) return end_ - pos_;
  if (pos_ > 0) {
    memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buffer_.size() < n) buffer_.resize(n);
  while (end_ < n && !eof_) {
    const ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;  // end of the file, or a read error ends it too
      break;
    }
    end_ += static_cast<size_t>(got);
  }
  return end_ - pos_;
}

int RadiusReadLine(RadiusLogFile& file, char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return 0;
  // Two bytes past the longest line tell the kind of line end.
  const size_t available = file.Fill(size + 1);
  if (available == 0) return 0;
  const char* p = file.data();
  const size_t window = available < size - 1 ? available : size - 1;
  size_t n = 0;
  while (n < window && p[n] != '\r' && p[n] != '\n') ++n;
  size_t consumed = n;
  bool blank = false;
  if (n < window) {
    if (p[n] == '\n') {
      consumed = n + 1;
    } else if (n + 1 < available && p[n + 1] == '\n') {
      consumed = n + 2;
    } else if (n + 1 < available && p[n + 1] == '\r') {
      blank = true;
      consumed = (n + 2 < available && p[n + 2] == '\n') ? n + 3 : n + 2;
    } else {
      consumed = n + 1;
    }
  }
  size_t skip = 0;
  while (skip < n && p[skip] == kCtrlZ) ++skip;
  memcpy(buffer, p + skip, n - skip);
  size_t length = n - skip;
  if (blank) buffer[length++] = ' ';
  buffer[length] = '\0';
  file.Skip(consumed);
  return 1;
}

namespace {

// The values a reload line gives: for each name the first field "name=value"
// that begins just after a "," (the value up to the next ",", cut to its
// length), and the text of the first HHE="..." field.
struct ReloadFields {
  std::string assigned, user, phone, mcc_mnc, sgsn, rat, imsi, hhe;
  bool has_hhe = false;
};

void ParseFields(std::string_view line, ReloadFields& f) {
  struct Name {
    std::string_view name;
    std::string* value;
    size_t max;
    bool seen;
  };
  Name names[] = {{"AssignedIP", &f.assigned, kRadiusReloadTextMax, false},
                  {"UserName", &f.user, kRadiusReloadTextMax, false},
                  {"PhoneNumber", &f.phone, kRadiusReloadTextMax, false},
                  {"3GPP-SGSN-MCC-MNC", &f.mcc_mnc, kRadiusReload3gppMax, false},
                  {"3GPP-SGSN-ADDRESS", &f.sgsn, kRadiusReload3gppMax, false},
                  {"3GPP-RAT-TYPE", &f.rat, kRadiusReload3gppMax, false},
                  {"3GPP-IMSI", &f.imsi, kRadiusReload3gppMax, false}};
  size_t comma = line.find(',');
  while (comma != std::string_view::npos) {
    const size_t start = comma + 1;
    constexpr std::string_view kHHE = "HHE=\"";
    if (line.substr(start, kHHE.size()) == kHHE) {
      const size_t text = start + kHHE.size();
      const size_t quote = line.find('"', text);
      if (!f.has_hhe) {
        const size_t end = quote == std::string_view::npos ? line.size() : quote;
        f.hhe = std::string(line.substr(text, std::min(end - text, kRadiusReloadHHEMax)));
        f.has_hhe = true;
      }
      if (quote == std::string_view::npos) return;
      comma = line.find(',', quote + 1);
      continue;
    }
    const size_t next = line.find(',', start);
    const std::string_view field = line.substr(start, next == std::string_view::npos ? std::string_view::npos
                                                                                      : next - start);
    const size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      for (Name& n : names) {
        if (n.seen || field.substr(0, eq) != n.name) continue;
        *n.value = std::string(field.substr(eq + 1, n.max));
        n.seen = true;
      }
    }
    comma = next;
  }
}

}  // namespace

int RadiusReloadLine(std::string_view line) {
  const bool add = plat::StartsWithNoCase(line, "Accounting-Connect") || plat::StartsWithNoCase(line, "Accounting-Update");
  const bool remove = plat::StartsWithNoCase(line, "Accounting-Disconnect");
  if (!add && !remove) return 0;
  ReloadFields f;
  ParseFields(line, f);
  if (f.assigned.empty()) return 0;
  if (remove) {
    RadiusRemoveSession(f.assigned.c_str());
    return 1;
  }
  if (f.phone.empty()) return 0;
  const std::string hhe = HHEFilterText(UnescapeCRLF(f.hhe));
  RadiusAddSession(f.assigned.c_str(), f.phone.c_str(), f.user.c_str(), f.mcc_mnc.c_str(), f.sgsn.c_str(),
                   f.rat.c_str(), f.imsi.c_str(), hhe.c_str());
  return 1;
}

uint32_t RadiusReloadFile(const std::string& path) {
  RadiusLogFile file;
  if (!file.Open(path)) return 0;
  uint32_t applied = 0;
  try {
    std::vector<char> buffer(kRadiusReloadLineSize);
    while (RadiusReadLine(file, buffer.data(), buffer.size())) {
      if (buffer[0] == '\0') break;  // the first empty line ends the file
      applied += static_cast<uint32_t>(RadiusReloadLine(buffer.data()));
    }
  } catch (const std::bad_alloc&) {
  }
  return applied;
}

std::vector<std::string> RadiusReloadFileNames(const plat::LocalTime& now) {
  std::vector<std::string> names;
  if (now.hour < kRadiusReloadYesterdayBefore) {
    using namespace std::chrono;
    const year_month_day today{year{now.year}, month{static_cast<unsigned>(now.month)},
                               day{static_cast<unsigned>(now.day)}};
    const year_month_day yesterday{sys_days{today} - days{1}};
    names.push_back(RadiusLogFileName(static_cast<int>(yesterday.year()), static_cast<int>(unsigned(yesterday.month())),
                                      static_cast<int>(unsigned(yesterday.day()))));
  }
  names.push_back(RadiusLogFileName(now.year, now.month, now.day));
  return names;
}

void RadiusReloadSessions() {
  const std::string skip = plat::IniRead(GetIniPath(), "TOLVA", "SkipRadiusReload", "", 500);
  if (IsYesDefault(skip, true)) return;
  for (const std::string& name : RadiusReloadFileNames(plat::LocalNow()))
    RadiusReloadFile(plat::ProgramDir() + name);
}
