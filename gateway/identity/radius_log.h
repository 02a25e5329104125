// The daily RADIUS log RADIUS-YYYYMMDD.LOG of the program directory (one
// line per RADIUS event, appended whole by every instance of the directory)
// and the reload of the subscriber directory from it at start.
// Threads: RADIUS workers write (WriteRadiusLog); InitRadius reloads before
// the RADIUS threads start. Lock: RadiusLogLock guards the open file and its
// date; nothing else is taken under it.
//
// A line is the event, ",DD/Mon/YYYY:hh:mm:ss +hhmm" (local time and its
// offset from UTC) and the non-empty fields ",Name=value" in a fixed order,
// the header-enrichment text last as ,HHE="..." with CR and LF written as \r
// and \n. Values cannot forge fields or lines: ",", '"' and control bytes in
// them are written as "_" (a '"' in the HHE text as "'"), and the reload
// takes a name only where a field begins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

inline constexpr const char* kRadiusLogPrefix = "RADIUS-";
// Files larger than this are read from this many bytes before their end.
inline constexpr int64_t kRadiusReloadTail = 104857600;
inline constexpr size_t kRadiusReloadLineSize = 2048;  // line buffer of the reload
inline constexpr size_t kRadiusReloadTextMax = 48;     // AssignedIP, UserName, PhoneNumber
inline constexpr size_t kRadiusReload3gppMax = 18;     // the four 3GPP values
inline constexpr size_t kRadiusReloadHHEMax = 2046;
// Before this local hour the reload reads yesterday's file first.
inline constexpr int kRadiusReloadYesterdayBefore = 8;
inline constexpr unsigned kRadiusLogFileMode = 0640;

// One RADIUS log line: the event and its fields, each text null or empty
// when absent (NASPort is written only with a NAS address).
struct RadiusLogRecord {
  const char* event = nullptr;
  const char* nas_address = nullptr;
  uint32_t nas_port = 0;
  const char* phone_number = nullptr;
  const char* user_name = nullptr;
  const char* source_address = nullptr;
  const char* assigned_address = nullptr;
  const char* sgsn_mcc_mnc = nullptr;
  const char* sgsn_address = nullptr;
  const char* rat_type = nullptr;
  const char* imsi = nullptr;
  const char* hhe_text = nullptr;
};

// Appends the line of record while RadiusEnableLog is on (nothing for a
// record without an event). The file of the local date is opened (created
// 0640) when none is open or the date changed, but not once StopFlag is set;
// a file that cannot be opened loses the line and is tried again with the
// next one. The line is appended whole or not at all, at the file's end.
// 1 when the line is in the file or none was to be written (no event, the
// log off); 0 when it could not be written, with the reason ("<path>: No
// space left on device") in *reason when given.
int WriteRadiusLog(const RadiusLogRecord& record, std::string* reason = nullptr);

// Closes the open file, if any (at stop; the next line opens it again).
void CloseRadiusLog();

// The line WriteRadiusLog writes at local time now, CR LF included.
std::string RadiusFormatLogLine(const plat::LocalTime& now, const RadiusLogRecord& record);

// Name of the log file of a local date, "RADIUS-20261213.LOG".
std::string RadiusLogFileName(int year, int month, int day);

// CR as the two characters \r, then LF as \n; and back.
std::string EscapeCRLF(std::string_view text);
std::string UnescapeCRLF(std::string_view text);

// Rebuilds the subscriber directory from today's file (and from 00:00 to
// 07:59 first from yesterday's) unless SkipRadiusReload (default Yes) is on.
// Called once by InitRadius before the RADIUS threads start.
void RadiusReloadSessions();

// The files the reload reads at local time now, in reading order.
std::vector<std::string> RadiusReloadFileNames(const plat::LocalTime& now);

// Reads one file of the program directory (or a path) into the directory:
// the tail rule, lines up to the end or the first empty line. The number of
// lines that changed the directory; 0 for a missing file.
uint32_t RadiusReloadFile(const std::string& path);

// Applies one log line: "Accounting-Connect"/"Accounting-Update" lines with
// an AssignedIP and a PhoneNumber add, "Accounting-Disconnect" lines with an
// AssignedIP remove; 1 when the line did either, else 0.
int RadiusReloadLine(std::string_view line);

// The read handle of the reload: a file read through a buffer, so lines come
// out without a system call each.
class RadiusLogFile {
 public:
  RadiusLogFile() = default;
  ~RadiusLogFile();
  RadiusLogFile(const RadiusLogFile&) = delete;
  RadiusLogFile& operator=(const RadiusLogFile&) = delete;

  // Opens path for reading, starting kRadiusReloadTail bytes before the end
  // of a larger file; false when it cannot be opened.
  bool Open(const std::string& path);

  // Makes at least n bytes available unless the file ends first; the number
  // available.
  size_t Fill(size_t n);
  const char* data() const { return buffer_.data() + pos_; }
  void Skip(size_t n) { pos_ += n; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Reads one line into buffer (size bytes, at most size - 1 characters and a
// NUL): 1 when a line was read, 0 at the end of the file or on a read error.
// CR LF, a lone CR or a lone LF ends a line; CR CR LF and CR CR are taken
// whole, the first CR becoming a blank at the end of the line; without a
// line end within size - 1 bytes, those bytes are the line. Leading Ctrl-Z
// characters are removed.
int RadiusReadLine(RadiusLogFile& file, char* buffer, size_t size);
