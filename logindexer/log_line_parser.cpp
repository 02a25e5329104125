// Field-by-field parse of an access-log line. Every step reads through a
// cursor that cannot pass the end of the line; a field that is missing or out
// of form ends the parse with the message that names it.
#include "logindexer/log_line_parser.h"

#include <cstdio>
#include <cstring>

namespace logidx {
namespace {

// Every control character from code 1 and the space count as blanks, so tabs, CR and LF separate
// fields as well; NUL is not a blank, but ParseLogLine cuts the line at its first NUL anyway.
bool IsBlank(char c) { return c >= 1 && c <= 32; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// substr clamps to the end, so a view shorter than max comes back whole.
std::string Cut(std::string_view s, size_t max) { return std::string(s.substr(0, max)); }

// Position of the first blank at or after p, or npos.
size_t FindBlank(std::string_view s, size_t p) {
  for (; p < s.size(); ++p)
    if (IsBlank(s[p])) return p;
  return std::string_view::npos;
}

size_t SkipBlanks(std::string_view s, size_t p) {
  while (p < s.size() && IsBlank(s[p])) ++p;
  return p;
}

// Decimal digits from p as long as they last, saturating at 32 bits.
uint32_t ReadDigits(std::string_view s, size_t& p) {
  uint64_t v = 0;
  while (p < s.size() && IsDigit(s[p])) {
    v = v * 10 + static_cast<uint64_t>(s[p] - '0');
    // Digits past the saturation point are still consumed, so "99999999999" yields 4294967295 with
    // p behind its last digit.
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    ++p;
  }
  return static_cast<uint32_t>(v);
}

// Decimal number with leading blanks and a sign, digits as long as they last,
// saturating at 64 bits.
int64_t ReadNumber(std::string_view s) {
  size_t p = SkipBlanks(s, 0);
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  while (p < s.size() && IsDigit(s[p])) {
    uint64_t d = static_cast<uint64_t>(s[p] - '0');
    // v > (kMax - d) / 10 is true exactly when v * 10 + d would exceed INT64_MAX, so v clamps
    // there; a negative overflow therefore gives -INT64_MAX, never INT64_MIN.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    ++p;
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

std::string Message(const char* what, std::string_view rest) {
  std::string m = what;
  m += " - ";
  m += rest;
  m += "\r\n";
  return m;
}

// Only A to Z are lowered before the three letters are compared, so "FEB", "Feb" and "feb" all
// give 2; fewer than three characters left, or no match, gives 0.
int MonthNumber(std::string_view s, size_t p) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (p + 3 > s.size()) return 0;
  char m[3];
  for (int i = 0; i < 3; ++i) {
    char c = s[p + i];
    m[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (int i = 0; i < 12; ++i)
    if (std::memcmp(m, kMonths[i], 3) == 0) return i + 1;
  return 0;
}

std::string TwoDigits(uint32_t v, int width) {
  char buf[16];
  // Width is a minimum: a value with more digits keeps all of them, which is why the caller cuts
  // the joined result.
  std::snprintf(buf, sizeof buf, "%0*u", width, v);
  return buf;
}

// Parses the time stamp ts = "[DD/Mon/YYYY:hh:mm:ss zone]"; false with
// *message on a fault. Positions in messages are positions in line (ts starts
// at offset base of line).
bool ParseTimeStamp(std::string_view line, size_t base, size_t end, LogRow& row, std::string* message) {
  // Reads stop at end, the blank after "]", while messages quote line so they show the rest of the
  // whole line.
  const std::string_view ts = line.substr(0, end);  // the stamp ends at end
  // base is the "[", so the day starts one character later.
  size_t p = base + 1;
  const uint32_t day = ReadDigits(ts, p);
  if (p >= ts.size() || ts[p] != '/') {
    *message = Message("Invalid Date1", line.substr(p));
    return false;
  }
  const size_t slash = p;
  const int month = MonthNumber(ts, slash + 1);
  if (month == 0) {
    *message = Message("Invalid Date2", line.substr(slash + 1));
    return false;
  }
  // Steps over the slash, the three month letters and the one character after them, which is not
  // checked.
  p = slash + 5;
  if (p >= ts.size() || !IsDigit(ts[p])) {
    *message = Message("Invalid Date3", line.substr(p < line.size() ? p : line.size()));
    return false;
  }
  const uint32_t year = ReadDigits(ts, p);
  static const char* const kFaults[] = {"Invalid Date4", "Invalid Date5", "Invalid Date6", "Invalid Date7",
                                        "Invalid Date8", "Invalid Date9"};
  uint32_t hms[3] = {0, 0, 0};
  // One pass each for hours, minutes and seconds: the fault for a missing colon is kFaults[2 * i],
  // the one for a missing digit is kFaults[2 * i + 1], so a minute without its colon reports
  // "Invalid Date6"; the zone after the seconds is never read.
  for (int i = 0; i < 3; ++i) {
    if (p >= ts.size() || ts[p] != ':') {
      *message = Message(kFaults[2 * i], line.substr(p));
      return false;
    }
    ++p;
    if (p >= ts.size() || !IsDigit(ts[p])) {
      *message = Message(kFaults[2 * i + 1], line.substr(p));
      return false;
    }
    hms[i] = ReadDigits(ts, p);
  }
  // Fields are zero-padded and cut to eight characters: year 12345, month 1, day 2 join to
  // "123450102" and are stored as "12345010".
  row.request_date = Cut(TwoDigits(year, 4) + TwoDigits(static_cast<uint32_t>(month), 2) + TwoDigits(day, 2), 8);
  // Hours 7, minutes 8 and seconds 9 give "070809".
  row.request_time = Cut(TwoDigits(hms[0], 2) + TwoDigits(hms[1], 2) + TwoDigits(hms[2], 2), 6);
  return true;
}

}  // namespace

int IsIPv4Address(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  size_t p = 0;
  while (p < text.size() && IsBlank(text[p])) ++p;
  text.remove_prefix(p);
  uint32_t parts[4] = {0, 0, 0, 0};
  int part = 0;
  uint32_t value = 0;
  for (char c : text) {
    if (c == '.') {
      // A fourth dot rejects the text at once, so "1.2.3.4.5" gives 0.
      if (part == 3) return 0;
      parts[part++] = value;
      value = 0;
    } else if (IsDigit(c)) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Rejecting above 255 right away keeps value from growing: "256" fails at its last digit.
      if (value > 255) return 0;
    } else {
      return 0;
    }
  }
  if (part != 3) return 0;
  parts[3] = value;
  return parts[0] != 0 ? 1 : 0;
}

std::string RequestServerOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t end = url.find('/');
  // The backslash is looked for only when the text has no slash, so any "/" wins even when a "\"
  // comes before it.
  if (end == std::string_view::npos) end = url.find('\\');
  if (end != std::string_view::npos) url = url.substr(0, end);
  // User information before the host ("user:password@host") is no host.
  size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  size_t colon = url.find(':');
  if (colon != std::string_view::npos) url = url.substr(0, colon);
  return Cut(url, kMaxServer);
}

// Examples: "x.b.com" gives "b.com" because "com" is longer than two; "x.y.ab.cd" gives "y.ab.cd"
// because "cd" has two characters and "ab" no more than three.
std::string RequestDomainOf(std::string_view server) {
  if (IsIPv4Address(server)) return std::string(server);
  const size_t last = server.rfind('.');
  if (last == std::string_view::npos) return std::string(server);
  std::string_view p = server.substr(last + 1);
  std::string_view before = server.substr(0, last);
  const size_t second = before.rfind('.');
  std::string_view q = second == std::string_view::npos ? before : before.substr(second + 1);
  // r exists only when the name has at least three labels.
  const bool has_r = second != std::string_view::npos;
  std::string_view r;
  if (has_r) {
    std::string_view head = before.substr(0, second);
    const size_t third = head.rfind('.');
    r = third == std::string_view::npos ? head : head.substr(third + 1);
  }
  // A trailing dot or an empty second-to-last label leaves the server unchanged.
  if (p.empty() || q.empty()) return std::string(server);
  p = p.substr(0, kMaxShortField);
  q = q.substr(0, kMaxShortField);
  r = r.substr(0, kMaxShortField);
  std::string qp = std::string(q) + "." + std::string(p);
  if (p.size() > 2 || q.size() > 3 || !has_r) return qp;
  return std::string(r) + "." + qp;
}

bool ParseLogLine(std::string_view line, LogRow& row, std::string* message) {
  // Cleared first so that each silent skip returns "".
  message->clear();
  const size_t nul = line.find('\0');
  if (nul != std::string_view::npos) line = line.substr(0, nul);
  const size_t npos = std::string_view::npos;

  // Client address.
  size_t blank = FindBlank(line, 0);
  // A line without any blank, including an empty line, ends here.
  if (blank == npos) {
    *message = Message("No RequestIP", line);
    return false;
  }
  row.request_ip = Cut(line.substr(0, blank), kMaxShortField);

  // User.
  size_t p = SkipBlanks(line, blank);
  blank = FindBlank(line, p);
  if (blank == npos) {
    *message = Message("No MSISDN", line.substr(p));
    return false;
  }
  std::string_view user = line.substr(p, blank - p);
  // A user of "-" is stored as an empty text.
  row.msisdn = user == "-" ? std::string() : Cut(user, kMaxShortField);

  // Time stamp.
  p = SkipBlanks(line, blank);
  // Silent skip, with no message: the line has no "[" where the time stamp belongs.
  if (p >= line.size() || line[p] != '[') return false;
  const size_t close = line.find(']', p + 1);
  if (close == npos) return false;
  // The search for the end starts behind "]", so the blank before the zone inside the stamp does
  // not end it.
  const size_t stamp_end = FindBlank(line, close + 1);
  if (stamp_end == npos) {
    *message = Message("Invalid Date10", line.substr(p));
    return false;
  }
  // Checked after the end of the stamp has been found, so a stamp with no blank after it reports
  // "Invalid Date10" even when it does not start with a digit.
  if (p + 1 >= line.size() || !IsDigit(line[p + 1])) return false;
  if (!ParseTimeStamp(line, p, stamp_end, row, message)) return false;

  // "method URL".
  p = SkipBlanks(line, stamp_end);
  if (p >= line.size() || line[p] != '"') {
    *message = Message("Invalid requestURL", line.substr(p));
    return false;
  }
  const size_t open = p;
  const size_t quote = line.find('"', open + 1);
  if (quote == npos) {
    *message = Message("Invalid requestURL1", line.substr(open));
    return false;
  }
  // The request runs to the next quote; the method needs a blank after it, so a lone "GET" gives
  // "Invalid requestURL3".
  const std::string_view request = line.substr(open + 1, quote - open - 1);
  const size_t method_end = FindBlank(request, 0);
  if (method_end == npos) {
    *message = Message("Invalid requestURL3", line.substr(open + 1));
    return false;
  }
  row.request_type = Cut(request.substr(0, method_end), kMaxShortField);
  // Everything after the method is the URL, including any protocol word that follows it.
  const std::string_view url = request.substr(SkipBlanks(request, method_end));
  row.request_url = Cut(url, kMaxUrl);
  row.request_server = RequestServerOf(url);
  row.request_domain = Cut(RequestDomainOf(row.request_server), kMaxServer);

  // Status.
  p = SkipBlanks(line, quote + 1);
  if (p >= line.size()) {
    *message = Message("Invalid HTTPStatus", line.substr(quote + 1));
    return false;
  }
  blank = FindBlank(line, p);
  // A status with no blank after it ends the line early and is skipped silently.
  if (blank == npos) return false;
  row.http_status = Cut(line.substr(p, blank - p), kMaxShortField);

  // Bytes sent to the client.
  p = SkipBlanks(line, blank);
  if (p >= line.size()) {
    *message = Message("Invalid BytesOut", line.substr(p));
    return false;
  }
  blank = FindBlank(line, p);
  if (blank == npos) return false;
  // ReadNumber stops at the first non-digit, so a byte count of "-" is stored as 0.
  row.bytes_out = ReadNumber(line.substr(p, blank - p));

  // "referer" "user agent" [bytes received].
  row.user_agent.clear();
  row.bytes_in = 0;
  p = SkipBlanks(line, blank);
  if (p < line.size() && line[p] == '"') {
    const size_t referer_end = line.find('"', p + 1);
    if (referer_end != npos) {
      p = SkipBlanks(line, referer_end + 1);
      if (p < line.size() && line[p] == '"') {
        // The user agent runs to the last quote of the line, so quotes inside
        // it do not cut it short.
        const size_t agent_end = line.rfind('"');
        // agent_end > p makes sure the last quote of the line is not the opening quote of the user
        // agent itself.
        if (agent_end > p) {
          row.user_agent = Cut(line.substr(p + 1, agent_end - p - 1), kMaxServer);
          size_t q = SkipBlanks(line, agent_end + 1);
          // The received byte count is read only when a digit follows the user agent, so a sign or
          // "-" there leaves it at 0.
          if (q < line.size() && IsDigit(line[q])) row.bytes_in = ReadNumber(line.substr(q));
        }
      }
    }
  }
  return true;
}

}  // namespace logidx
