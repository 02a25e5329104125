// The access-log line parser of the log indexer: one line of the combined log
// format (address, user, [time stamp], "method URL", status, bytes, "referer",
// "user agent" and an optional byte count) becomes one row of the day's
// database, or a skip with or without a message. Also the content server and
// domain of a URL. Pure functions over bounded views of the line; no state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace logidx {

// Longest stored texts; longer values are cut.
inline constexpr size_t kMaxShortField = 49;    // address, user, method, status, label
inline constexpr size_t kMaxServer = 249;       // server, domain, user agent
inline constexpr size_t kMaxUrl = 4095;

struct LogRow {
  std::string request_ip;
  std::string msisdn;
  std::string request_date;  // YYYYMMDD
  std::string request_time;  // hhmmss
  std::string request_type;
  std::string request_server;
  std::string request_domain;
  std::string request_url;
  std::string http_status;
  int64_t bytes_out = 0;
  int64_t bytes_in = 0;
  std::string user_agent;
};

// Parses one line (up to its first NUL). True with row filled when the line is
// stored; false when it is skipped, with *message the text to print ("" for a
// silent skip).
bool ParseLogLine(std::string_view line, LogRow& row, std::string* message);

// 1 when text, with trailing characters of code 32 and below cut and leading
// blanks skipped, is four decimal numbers of at most 255 joined by three dots
// (an empty number counts as 0) whose first is not 0; else 0.
int IsIPv4Address(std::string_view text);

// Host of a URL: behind the first "://", up to the first '/' (or else the
// first '\'), behind any user information ('@'), cut at the first ':'.
std::string RequestServerOf(std::string_view url);

// Registrable domain of a server name: an IPv4 address stays itself; else the
// last two labels, or the last three when both of the last two are short.
std::string RequestDomainOf(std::string_view server);

}  // namespace logidx
