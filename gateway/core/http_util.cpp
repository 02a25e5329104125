// HTTP message text: header blocks, header values, status codes, lengths,
// dates, URL splitting and rewriting. Any thread. Every reader stays inside
// the NUL-terminated text (or the given end) and every copy inside its output
// size. RewriteURL takes UrlRewriteLock around reading the rules and writing
// the caller's buffer; nothing else here touches shared state.
#include "gateway/core/http_util.h"
#include "gateway/core/text_util.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "gateway/core/url_rewrite_rules.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/crit_sec.h"

namespace {

constexpr size_t kNotFound = std::string_view::npos;

// Years a date may have: a time stamp covers 1601 to 30827; HTTP dates
// before 1980 are replaced earlier.
constexpr int kLastYear = 30827;

// Digit runs are read into an int that stops growing here, far above every
// field's limit, so a long run cannot overflow.
constexpr int kNumberCap = 10'000'000;

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsControl(char c) { return Byte(c) < 32; }

// Offset just past the name of the first line of head (a header block) that
// begins with name in any case; kNotFound when none. Lines start at offset 0
// and after every LF.
size_t FindHeaderLine(std::string_view head, std::string_view name) {
  for (size_t start = 0; start < head.size();) {
    if (head.size() - start >= name.size() && plat::EqualsNoCase(head.substr(start, name.size()), name))
      return start + name.size();
    const size_t lf = head.find('\n', start);
    if (lf == kNotFound) break;
    start = lf + 1;
  }
  return kNotFound;
}

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// The header block of message, or an empty view when it is not complete.
std::string_view HeaderBlock(const char* message) {
  return std::string_view(message ? message : "", HttpHeaderLength(message));
}

// Reads the dates: a cursor over NUL-terminated text that never passes the NUL.
class DateReader {
 public:
  explicit DateReader(const char* text) : p_(text) {}

  // Moves to the next digit; false at the end of the text.
  bool ToDigit() {
    while (*p_ && !IsDigit(*p_)) ++p_;
    return *p_ != '\0';
  }

  // Moves to the next letter; false at the end of the text.
  bool ToLetter() {
    while (*p_ && !IsLetter(*p_)) ++p_;
    return *p_ != '\0';
  }

  // Reads the digit run at the cursor (capped at kNumberCap).
  int Number() {
    int value = 0;
    for (; IsDigit(*p_); ++p_)
      if (value < kNumberCap) value = value * 10 + (*p_ - '0');
    return value;
  }

  // The month whose abbreviation starts at the cursor (any case), 0 when none.
  int Month() const { return MonthAt(p_); }

  // Reads the next number; -1 when the text has no digit left.
  int Next() { return ToDigit() ? Number() : -1; }

  char Peek() const { return *p_; }

  // The month named by a word of exactly three letters before the first digit
  // ("Sun Nov  6 08:49:37 1994"), leaving the cursor after it; 0 when none.
  int LeadingMonth() {
    for (const char* q = p_; *q && !IsDigit(*q);) {
      if (!IsLetter(*q)) {
        ++q;
        continue;
      }
      const char* word = q;
      while (IsLetter(*q)) ++q;
      if (q - word == 3 && MonthAt(word)) {
        p_ = q;
        return MonthAt(word);
      }
    }
    return 0;
  }

 private:
  static int MonthAt(const char* s) {
    if (!s[0] || !s[1] || !s[2]) return 0;
    for (int m = 0; m < 12; ++m)
      if (plat::EqualsNoCase(std::string_view(s, 3), kMonths[m])) return m + 1;
    return 0;
  }

  const char* p_;
};

int FullYear(int year) {
  if (year == 0) return 1980;
  if (year < 80) return year + 2000;
  if (year < 100) return year + 1900;
  return year;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Fills hour, minute and second from the next three numbers (missing ones stay
// 0); out-of-range values become 0. False when the text ended first.
bool ReadTime(DateReader& r, HttpDateTime& t, int first_hour = -1) {
  const int hour = first_hour >= 0 ? first_hour : r.Next();
  if (hour < 0) return false;
  t.hour = hour < 24 ? hour : 0;
  const int minute = r.Next();
  if (minute < 0) return false;
  t.minute = minute < 60 ? minute : 0;
  const int second = r.Next();
  if (second < 0) return false;
  t.second = second < 60 ? second : 0;
  return true;
}

// Day, month name, year, time: RFC 1123, RFC 850 and their relatives.
void ReadDayFirst(DateReader& r, HttpDateTime& t) {
  const int day = r.Next();
  if (day < 0) return;
  t.day = day == 0 ? 1 : day;
  if (!r.ToLetter()) return;
  const int month = r.Month();
  t.month = month ? month : 1;
  const int year = r.Next();
  if (year < 0) return;
  t.year = FullYear(year);
  ReadTime(r, t);
}

// Month name first, then day, then the time and the year in either order:
// asctime ("Nov  6 08:49:37 1994") and "Nov 6, 1994 08:49:37".
void ReadMonthFirst(DateReader& r, int month, HttpDateTime& t) {
  const int day = r.Next();
  if (day < 0) return;
  t.month = month;
  t.day = day == 0 ? 1 : day;
  const int number = r.Next();
  if (number < 0) return;
  if (r.Peek() == ':') {
    if (!ReadTime(r, t, number)) return;
    const int year = r.Next();
    if (year >= 0) t.year = FullYear(year);
  } else {
    t.year = FullYear(number);
    ReadTime(r, t);
  }
}

HttpDateTime UtcFields(time_t when) {
  struct tm tm {};
  gmtime_r(&when, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Writes "Sun, 06 Nov 1994 08:49:37 GMT" for when into output; its length, or
// 0 when it does not fit or the year has no four-digit form.
size_t FormatHttpDate(time_t when, char* output, size_t size) {
  struct tm tm {};
  if (!gmtime_r(&when, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return 0;
  const int n = snprintf(output, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

// Copies at most size - 1 bytes of text into output and terminates it.
void CopyCut(std::string_view text, char* output, size_t size) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(output, text.data(), n);
  output[n] = '\0';
}

}  // namespace

size_t HttpHeaderLength(const char* message) {
  if (!message) return 0;
  for (const char* p = std::strchr(message, '\n'); p; p = std::strchr(p + 1, '\n')) {
    if (p[1] == '\n') return static_cast<size_t>(p - message) + 2;
    if (p[1] == '\r' && p[2] == '\n') return static_cast<size_t>(p - message) + 3;
  }
  return 0;
}

uint32_t HttpContentLength(const char* message) {
  const std::string_view head = HeaderBlock(message);
  size_t pos = FindHeaderLine(head, "Content-Length:");
  if (pos == kNotFound) return 0;
  pos = SkipBlanks(head, pos);
  if (pos < head.size() && (head[pos] == '+' || head[pos] == '-')) return kHttpContentLengthInvalid;
  uint64_t value = 0;
  for (; pos < head.size() && IsDigit(head[pos]); ++pos) {
    value = value * 10 + static_cast<uint64_t>(head[pos] - '0');
    if (value >= kHttpContentLengthInvalid) return kHttpContentLengthInvalid;
  }
  return static_cast<uint32_t>(value);
}

void HttpGetHeader(const char* message, const char* name, char* output, size_t size) {
  if (!output || size == 0) return;
  output[0] = '\0';
  if (!name) return;
  const std::string_view head = HeaderBlock(message);
  size_t pos = FindHeaderLine(head, name);
  if (pos == kNotFound) return;
  const size_t room = size - 1;
  size_t used = 0;
  pos = SkipBlanks(head, pos);
  for (;;) {
    for (; pos < head.size() && !IsControl(head[pos]); ++pos)
      if (used < room) output[used++] = head[pos];
    while (pos < head.size() && (head[pos] == '\r' || head[pos] == '\n')) ++pos;
    // A line that starts with a blank or tab continues the value; the block's
    // end (just past its empty line) is never passed.
    if (pos >= head.size() || !IsBlank(head[pos])) break;
    pos = SkipBlanks(head, pos);
    if (pos >= head.size() || IsControl(head[pos])) break;
    if (used < room) output[used++] = ' ';
  }
  output[used] = '\0';
}

uint16_t HttpStatusCode(const char* response, const char* end) {
  if (!response || !end || end <= response) return 0;
  const std::string_view text(response, static_cast<size_t>(end - response));
  size_t pos = SkipBlanks(text, 0);
  if (text.size() - pos < 5 || !plat::EqualsNoCase(text.substr(pos, 5), "HTTP/")) return 0;
  while (pos < text.size() && Byte(text[pos]) > 32) ++pos;
  pos = SkipBlanks(text, pos);
  if (pos >= text.size() || !IsDigit(text[pos])) return 0;
  uint32_t status = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    status = status * 10 + static_cast<uint32_t>(text[pos] - '0');
    if (status > UINT16_MAX) return 0;
  }
  return static_cast<uint16_t>(status);
}

void ParseHttpDate(const char* text, HttpDateTime* output) {
  if (!output) return;
  HttpDateTime t;
  DateReader reader(text ? text : "");
  const int leading_month = reader.LeadingMonth();
  if (leading_month)
    ReadMonthFirst(reader, leading_month, t);
  else
    ReadDayFirst(reader, t);
  if (t.year < 1980) {
    *output = {1980, 2, 2, 0, 0, 0};
  } else if (t.year > kLastYear || t.day > DaysInMonth(t.year, t.month)) {
    *output = UtcFields(plat::LocalNow().unix_time);
  } else {
    *output = t;
  }
}

int AddDateHeader(char* header, size_t size) {
  if (!header || size == 0) return 0;
  const size_t used = strnlen(header, size);
  if (used == size) return 0;
  char date[64];
  if (FormatHttpDate(plat::LocalNow().unix_time, date, sizeof date) == 0) return 0;
  char line[80];
  const int n = snprintf(line, sizeof line, "Date: %s\r\n", date);
  if (n <= 0 || static_cast<size_t>(n) >= size - used) return 0;
  std::memcpy(header + used, line, static_cast<size_t>(n) + 1);
  return 1;
}

void RewriteURL(char* url, size_t size) {
  if (!url || size == 0) return;
  plat::CritSecLock lock(UrlRewriteLock);
  const std::string* rules = UrlRewriteRulesLocked();
  if (!rules) return;
  const std::string_view current(url, strnlen(url, size));
  const std::string_view text(*rules);
  // Rule lines are separated by any run of control characters.
  for (size_t start = 0; start < text.size();) {
    if (IsControl(text[start])) {
      ++start;
      continue;
    }
    size_t stop = start;
    while (stop < text.size() && !IsControl(text[stop])) ++stop;
    const std::string_view line = text.substr(start, stop - start);
    start = stop;
    const size_t eq = line.find('=');
    if (eq == kNotFound) continue;
    const std::string_view prefix = line.substr(0, eq);
    std::string_view replacement = line.substr(eq + 1);
    while (!replacement.empty() && replacement.front() == ' ') replacement.remove_prefix(1);
    if (prefix.size() > current.size() || !plat::EqualsNoCase(current.substr(0, prefix.size()), prefix)) continue;
    std::string result(replacement);
    result.append(current.substr(prefix.size()));
    CopyCut(result, url, size);
    return;
  }
}

const char* ParseHostPortPath(const char* text, char* host, uint16_t* port, char* user, char* password) {
  if (user) user[0] = '\0';
  if (password) password[0] = '\0';
  if (!text) text = "";
  const char* slash = std::strchr(text, '/');
  std::string_view hostpart(text, slash ? static_cast<size_t>(slash - text) : std::strlen(text));

  const size_t at = hostpart.find('@');
  if (at != kNotFound) {
    const std::string_view userinfo = hostpart.substr(0, at);
    const size_t colon = userinfo.find(':');
    if (user) CopyCut(userinfo.substr(0, colon), user, kUserSize);
    if (password && colon != kNotFound) CopyCut(userinfo.substr(colon + 1), password, kPasswordSize);
    hostpart.remove_prefix(at + 1);
  }

  const size_t colon = hostpart.find(':');
  if (host) CopyCut(hostpart.substr(0, colon), host, kHostSize);
  if (colon != kNotFound && port) {
    uint32_t value = 0;
    for (size_t i = colon + 1; i < hostpart.size() && IsDigit(hostpart[i]) && value <= UINT16_MAX; ++i)
      value = value * 10 + static_cast<uint32_t>(hostpart[i] - '0');
    *port = value <= UINT16_MAX ? static_cast<uint16_t>(value) : 0;
  }
  return slash ? slash : "/";
}
