// Operations on HTTP message text shared by the WAP side, the HTTP proxy, the
// RADIUS side and the HTTP client: the end of a header block, header values
// (continuation lines joined), the status code and Content-Length, HTTP dates
// read and written, host/port/user splitting of a URL and the URL rewrite
// rules. Messages are NUL-terminated byte strings; header names match in any
// case. Any thread may call; only RewriteURL touches shared state, under
// UrlRewriteLock, and takes no other lock while holding it.
#pragma once
#include <cstddef>
#include <cstdint>

// Output sizes of ParseHostPortPath, terminating NUL included.
inline constexpr size_t kHostSize = 500;
inline constexpr size_t kUserSize = 150;
inline constexpr size_t kPasswordSize = 150;

// What HttpContentLength returns for a length that cannot be honoured: a
// value of 4,294,967,295 or more, or one written with a sign. Callers treat
// it as a body too large to take (never as a length to read).
inline constexpr uint32_t kHttpContentLengthInvalid = UINT32_MAX;

// A calendar date and time in UTC, as ParseHttpDate gives it.
struct HttpDateTime {
  int year = 0;    // full year, e.g. 1994
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 59
  bool operator==(const HttpDateTime&) const = default;
};

// Length of the header block: the offset just past the first "\n\r\n" or
// "\n\n"; 0 when the message holds no empty line yet (or is null).
size_t HttpHeaderLength(const char* message);

// Value of the first "Content-Length:" line of a complete header block
// (blanks after the colon skipped, decimal digits read); 0 when absent, when
// no digit follows or when the block is not complete;
// kHttpContentLengthInvalid for a sign or a value of 4,294,967,295 or more.
uint32_t HttpContentLength(const char* message);

// Copies into output (size bytes, always NUL-terminated when size > 0) the
// value of the first header line of the block that starts with name (any
// case; give the colon, or longer names match too). Continuation lines are
// joined with one blank; the value is cut to size - 1 characters. Empty when
// there is no such line.
void HttpGetHeader(const char* message, const char* name, char* output, size_t size);

// Status code of a status line "HTTP/<version> <code>" read from response up
// to end (leading blanks allowed, "HTTP/" in any case); 0 when the text is not
// an HTTP status line, no digit follows or the number exceeds 65,535.
uint16_t HttpStatusCode(const char* response, const char* end);

// Reads an HTTP date into output: RFC 1123 and RFC 850 forms and any text
// giving day, month name, year and time in that order (the weekday is passed
// over), and, when a three-letter month name comes before the first digit,
// asctime ("Sun Nov  6 08:49:37 1994") and "Nov 6, 1994 08:49:37". Two-digit
// years below 80 are 20xx, 80 to 99 are 19xx, 0 is 1980; a missing time is
// 00:00:00, an hour, minute or second out of range is 0; a date before 1980
// (no date at all included) gives 2 Feb 1980 00:00:00; a date that does not
// exist (31 Feb, a year after 30827) gives the current UTC date and time.
void ParseHttpDate(const char* text, HttpDateTime* output);

// Appends the current UTC time as an RFC 7231 IMF-fixdate header line,
// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", to the NUL-terminated text in
// header (size bytes); 1 when appended, 0 (header unchanged) when it does
// not fit.
int AddDateHeader(char* header, size_t size);

// Rewrites the NUL-terminated URL in url (size bytes) by the first rule of
// URLREWRITE.TXT whose prefix begins the URL (any case): the prefix is
// replaced, the result cut to size - 1 characters. No rule matching: url is
// unchanged. Holds UrlRewriteLock.
void RewriteURL(char* url, size_t size);

// Splits text (a URL after its "scheme://") into host (kHostSize bytes), port,
// user (kUserSize bytes, may be null) and password (kPasswordSize bytes, may
// be null). port is written only when the host has ":" (0 when no digits
// follow or the number exceeds 65,535); port may be null. Returns the path:
// a pointer to the first "/" of text, or the constant text "/".
const char* ParseHostPortPath(const char* text, char* host, uint16_t* port, char* user, char* password);
