// HTTP message utilities: header blocks, header values with continuation
// lines, status codes, Content-Length (no wrap on overflow), the three HTTP
// date forms, the Date header read back by the date reader, URL rewrite rules
// and host/port/user splitting. Outputs are exact-size heap buffers so that a
// write past the stated size shows under the address sanitizer.
#include "gateway/core/http_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_test_env.h"
#include "gateway/core/url_rewrite_rules.h"

namespace {

// ---- header block, Content-Length, header values --------------------------

TEST(HttpHeaderLength, FirstEmptyLineEndsTheBlock) {
  struct Case {
    const char* message;
    size_t length;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n", 0},                 // no empty line yet
      {"HTTP/1.0 200 OK\r\n\r", 0},               // cut inside the empty line
      {"HTTP/1.0 200 OK\r\n\r\n", 19},
      {"HTTP/1.0 200 OK\n\nbody", 17},             // LF LF as good as CR LF CR LF
      {"A: 1\r\n\r\nB: 2\n\n", 8},                 // the first one counts
      {"A: 1\n\nB: 2\r\n\r\n", 6},
      {"A: 1\r\nB: 2\r\n\r\nbody\r\n\r\n", 14},
      {"\r\n\r\n", 4},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpHeaderLength(c.message), c.length) << c.message;
  EXPECT_EQ(HttpHeaderLength(nullptr), 0u);
}

TEST(HttpContentLength, ReadsTheFirstLineOfACompleteBlockWithoutWrapping) {
  struct Case {
    const char* message;
    uint32_t length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
      {"HTTP/1.1 200 OK\ncontent-length:42\n\n", 42},
      {"HTTP/1.1 200 OK\r\nContent-Length: \t 7\r\n\r\n", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 000000000000000000000012\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967294\r\n\r\n", 4294967294u},
      // absent, not at a line start, after the block, block not complete
      {"HTTP/1.1 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 0},
      // too large or signed: never a small number
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\n", kHttpContentLengthInvalid},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", kHttpContentLengthInvalid},
      {"HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516170\r\n\r\n", kHttpContentLengthInvalid},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", kHttpContentLengthInvalid},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", kHttpContentLengthInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpContentLength(c.message), c.length) << c.message;
  EXPECT_EQ(HttpContentLength(nullptr), 0u);
}

// HttpGetHeader into an exact-size heap buffer.
std::string HeaderOf(const char* message, const char* name, size_t size = 256) {
  std::vector<char> out(size, '#');
  HttpGetHeader(message, name, out.data(), size);
  return std::string(out.data(), strnlen(out.data(), size));
}

TEST(HttpGetHeader, ValuesAndContinuationLines) {
  struct Case {
    const char* message;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nHost: a.example\r\n\r\n", "Host:", "a.example"},
      {"GET / HTTP/1.0\r\nhOST:a.example\r\n\r\n", "Host:", "a.example"},
      {"GET / HTTP/1.0\r\nX-A:\t padded  \r\n\r\n", "X-A:", "padded  "},
      {"GET / HTTP/1.0\r\nX-A:\r\nX-B: 2\r\n\r\n", "X-A:", ""},
      {"GET / HTTP/1.0\r\nX-A: 1\r\nX-A: 2\r\n\r\n", "X-A:", "1"},
      // continuation lines join with one blank, LF or CR LF, blanks or tabs
      {"GET / HTTP/1.0\r\nX-A: one\r\n   two\r\n\tthree\r\nX-B: 2\r\n\r\n", "X-A:", "one two three"},
      {"GET / HTTP/1.0\nX-A: one\n \t two\n\n", "X-A:", "one two"},
      {"GET / HTTP/1.0\r\nX-A: v\r\n   \r\nX-B: w\r\n\r\n", "X-A:", "v"},
      // the block ends the value: a body starting with a blank is no continuation
      {"GET / HTTP/1.0\r\nX-A: v\r\n\r\n  body", "X-A:", "v"},
      {"GET / HTTP/1.0\nX-A: v\n\n  body", "X-A:", "v"},
      // the value ends at a control character; a tab inside goes on as one blank
      {"GET / HTTP/1.0\r\nX-A: a\x01" "b\r\n\r\n", "X-A:", "a"},
      {"GET / HTTP/1.0\r\nX-A: a\tb\r\n\r\n", "X-A:", "a b"},
      // a name without its colon matches longer names
      {"GET / HTTP/1.0\r\nX-Foobar: 1\r\n\r\n", "X-Foo", "bar: 1"},
      // only at line starts, only inside a complete block
      {"GET / HTTP/1.0\r\nY: X-A: 1\r\n\r\n", "X-A:", ""},
      {"GET / HTTP/1.0\r\n\r\nX-A: 1\r\n\r\n", "X-A:", ""},
      {"GET / HTTP/1.0\r\nX-A: 1\r\n", "X-A:", ""},
      {"X-A: first line\r\n\r\n", "X-A:", "first line"},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderOf(c.message, c.name), c.value) << c.message;
}

TEST(HttpGetHeader, OutputIsCutToItsSize) {
  const char* message = "GET / HTTP/1.0\r\nX-A: one\r\n two\r\n\r\n";
  EXPECT_EQ(HeaderOf(message, "X-A:", 8), "one two");
  EXPECT_EQ(HeaderOf(message, "X-A:", 7), "one tw");
  EXPECT_EQ(HeaderOf(message, "X-A:", 4), "one");
  EXPECT_EQ(HeaderOf(message, "X-A:", 5), "one ");
  EXPECT_EQ(HeaderOf(message, "X-A:", 1), "");
  HttpGetHeader(message, "X-A:", nullptr, 10);  // nothing to write into
  char untouched = '#';
  HttpGetHeader(message, "X-A:", &untouched, 0);
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(HeaderOf(nullptr, "X-A:"), "");
}

// ---- status line ------------------------------------------------------------

TEST(HttpStatusCode, ReadsHttpStatusLinesUpToTheEnd) {
  struct Case {
    std::string text;
    uint16_t status;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404},
      {" \thttp/1.0   200 OK", 200},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1 65535 X", 65535},
      {"ICAP/1.0 200 OK\r\n", 0},
      {"HTTP/1.1 OK", 0},
      {"HTTP/1.1", 0},
      {"HTTP/", 0},
      {"HTTP", 0},
      {"", 0},
      {"HTTP/1.1 65616 X", 0},             // no wrap to 80
      {"HTTP/1.1 99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    // exact-size copy without a NUL: reading past the end would show
    std::vector<char> data(c.text.begin(), c.text.end());
    const char* begin = data.empty() ? "" : data.data();
    EXPECT_EQ(HttpStatusCode(begin, begin + data.size()), c.status) << c.text;
  }
  const std::string cut = "HTTP/1.1 404 Not Found";
  EXPECT_EQ(HttpStatusCode(cut.data(), cut.data() + 11), 40);  // the end counts, not the NUL
  EXPECT_EQ(HttpStatusCode(cut.data(), cut.data() + 4), 0);
  EXPECT_EQ(HttpStatusCode(nullptr, nullptr), 0);
}

// ---- dates ------------------------------------------------------------------

class HttpDateTest : public CoreEnvTest {
 protected:
  static HttpDateTime Parse(const char* text) {
    HttpDateTime t{-1, -1, -1, -1, -1, -1};
    ParseHttpDate(text, &t);
    return t;
  }
};

TEST_F(HttpDateTest, ReadsTheThreeHttpFormsAndRelatives) {
  SetClock(At(2026, 3, 1, 7, 59, 0, 0));
  const HttpDateTime sunday{1994, 11, 6, 8, 49, 37};
  const HttpDateTime feb2{1980, 2, 2, 0, 0, 0};
  struct Case {
    const char* text;
    HttpDateTime expected;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},   // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", sunday},        // asctime
      {"Nov 6, 1994 08:49:37 GMT", sunday},        // month, day, year, time
      {"06 NOV 1994 08:49:37", sunday},
      {"Sun, 06 Nov 1994 08:49:37 GMT; length=3434", sunday},
      // two-digit years
      {"Thu, 01-Jan-49 10:00:00 GMT", {2049, 1, 1, 10, 0, 0}},
      {"Fri, 01-Jan-79 10:00:00 GMT", {2079, 1, 1, 10, 0, 0}},
      {"Tue, 01-Jan-80 10:00:00 GMT", {1980, 1, 1, 10, 0, 0}},
      {"Fri, 31-Dec-99 23:59:59 GMT", {1999, 12, 31, 23, 59, 59}},
      {"Sat, 01-Jan-00 10:00:00 GMT", {1980, 1, 1, 10, 0, 0}},  // year 0 reads as 1980
      {"Sun Nov  6 08:49:37 94", sunday},
      // missing and out-of-range parts
      {"06 Nov 1994", {1994, 11, 6, 0, 0, 0}},
      {"06 Nov 1994 08", {1994, 11, 6, 8, 0, 0}},
      {"06 Nov 1994 24:60:99", {1994, 11, 6, 0, 0, 0}},
      {"00 Nov 1994 08:49:37", {1994, 11, 1, 8, 49, 37}},
      {"06 Foo 1994 08:49:37", {1994, 1, 6, 8, 49, 37}},
      {"Tue, 29 Feb 2000 12:00:00 GMT", {2000, 2, 29, 12, 0, 0}},
      // before 1980, or no date at all
      {"06 Nov 1979 08:49:37", feb2},
      {"Sun, 06 Nov 1601 08:49:37 GMT", feb2},
      {"no digits here", feb2},
      {"06 Nov", feb2},
      {"Sun Nov", feb2},
      {"", feb2},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.expected) << c.text;
  EXPECT_EQ(Parse(nullptr), feb2);
  ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", nullptr);  // nothing to write into
}

TEST_F(HttpDateTest, DatesThatDoNotExistGiveTheCurrentUtcTime) {
  SetClock(At(2026, 3, 1, 8, 59, 30, 0, 3600));  // 07:59:30 UTC
  const HttpDateTime now{2026, 3, 1, 7, 59, 30};
  for (const char* text : {"31 Feb 2001 10:00:00", "29 Feb 2100 10:00:00", "31 Apr 2001 10:00:00",
                           "32 Jan 2001 10:00:00", "06 Nov 30828 08:49:37", "99999999999999999999 Nov 1994"})
    EXPECT_EQ(Parse(text), now) << text;
  EXPECT_EQ(Parse("31 Dec 30827 23:59:59"), (HttpDateTime{30827, 12, 31, 23, 59, 59}));
}

TEST_F(HttpDateTest, DateHeaderIsAnImfFixdateInUtcThatReadsBack) {
  SetClock(At(1994, 11, 6, 9, 49, 37, 500, 3600));  // local +0100
  std::vector<char> header(64, '#');
  std::strcpy(header.data(), "HTTP/1.0 200 OK\r\n");
  ASSERT_EQ(AddDateHeader(header.data(), header.size()), 1);
  EXPECT_STREQ(header.data(), "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n");

  std::strcat(header.data(), "\r\n");
  char value[64];
  HttpGetHeader(header.data(), "Date:", value, sizeof value);
  HttpDateTime back;
  ParseHttpDate(value, &back);
  EXPECT_EQ(back, (HttpDateTime{1994, 11, 6, 8, 49, 37}));
}

TEST_F(HttpDateTest, DateHeaderIsAppendedOnlyWhenItFits) {
  SetClock(At(2024, 1, 5, 10, 0, 0, 0));
  const std::string start = "HTTP/1.0 200 OK\r\n";
  const std::string line = "Date: Fri, 05 Jan 2024 10:00:00 GMT\r\n";
  const size_t exact = start.size() + line.size() + 1;
  for (size_t size : {exact, exact - 1, start.size() + 1, start.size()}) {
    std::vector<char> header(size, '#');
    const size_t copied = std::min(start.size(), size - 1);
    std::memcpy(header.data(), start.data(), copied);
    header[copied] = '\0';
    const std::string before(header.data());
    const int added = AddDateHeader(header.data(), size);
    EXPECT_EQ(added, size == exact ? 1 : 0) << size;
    EXPECT_EQ(std::string(header.data()), added ? before + line : before) << size;
  }
  std::vector<char> unterminated(8, 'x');  // no NUL inside its size
  EXPECT_EQ(AddDateHeader(unterminated.data(), unterminated.size()), 0);
  EXPECT_EQ(AddDateHeader(nullptr, 100), 0);
}

// ---- URL rewrite rules --------------------------------------------------------

class RewriteURLTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    ResetUrlRewriteRulesForTest();
  }
  void TearDown() override {
    ResetUrlRewriteRulesForTest();
    CoreEnvTest::TearDown();
  }

  void LoadRules(const std::string& text) {
    ResetUrlRewriteRulesForTest();
    Write("URLREWRITE.TXT", text);
    RefreshUrlRewriteRules();
  }

  static std::string Rewrite(const std::string& url, size_t size = 256) {
    std::vector<char> buffer(size, '#');
    const size_t n = std::min(url.size(), size - 1);
    std::memcpy(buffer.data(), url.data(), n);
    buffer[n] = '\0';
    RewriteURL(buffer.data(), size);
    return std::string(buffer.data(), strnlen(buffer.data(), size));
  }
};

TEST_F(RewriteURLTest, FirstMatchingPrefixIsReplaced) {
  struct Case {
    const char* rules;
    const char* url;
    size_t size;
    const char* result;
  };
  const Case cases[] = {
      // any case; the rest of the URL follows unchanged
      {"http://old.example/=http://new.example/\r\n", "HTTP://OLD.EXAMPLE/Path?q=A", 256,
       "http://new.example/Path?q=A"},
      // first match wins; lines without "=" are skipped; any control characters separate lines
      {"no rule here\r\nhttp://a/=http://first/\nhttp://a/=http://second/\n", "http://a/x", 256, "http://first/x"},
      {"http://z/=http://y/\thttp://a/=http://b/\x01", "http://a/x", 256, "http://b/x"},
      // the replacement loses its leading blanks; the prefix keeps its blanks
      {"http://a/=   http://b/ \r\n", "http://a/x", 256, "http://b/ x"},
      {"http://a/ =http://b/\r\n", "http://a/x", 256, "http://a/x"},
      // the prefix ends at the first "="
      {"http://a/?q=1=http://b/\r\n", "http://a/?q=1&r", 256, "1=http://b/=1&r"},
      // an empty prefix matches every URL
      {"=http://front/?u=\r\n", "http://a/x", 256, "http://front/?u=http://a/x"},
      // no match, prefix longer than the URL
      {"http://c/=http://d/\r\n", "http://a/x", 256, "http://a/x"},
      {"http://a/xyz=http://d/\r\n", "http://a/x", 256, "http://a/x"},
      // the result is cut to the buffer
      {"http://a/=http://longer.example/\r\n", "http://a/path", 16, "http://longer.e"},
      {"http://a/=\r\n", "http://a/path", 256, "path"},
  };
  for (const Case& c : cases) {
    LoadRules(c.rules);
    EXPECT_EQ(Rewrite(c.url, c.size), c.result) << c.rules;
  }
}

TEST_F(RewriteURLTest, WithoutRulesNothingChanges) {
  RefreshUrlRewriteRules();  // no file
  EXPECT_EQ(Rewrite("http://a/x"), "http://a/x");
  LoadRules("");
  EXPECT_EQ(Rewrite("http://a/x"), "http://a/x");
  LoadRules("=http://b/\r\n");
  std::vector<char> unterminated(4, 'x');  // no NUL inside its size: still cut to size - 1
  RewriteURL(unterminated.data(), unterminated.size());
  EXPECT_EQ(std::string(unterminated.data(), 4), std::string("htt\0", 4));
  RewriteURL(nullptr, 10);
}

// ---- host, port, user, password, path -----------------------------------------

struct Split {
  std::string host;
  uint16_t port;
  std::string user;
  std::string password;
  std::string path;
  ptrdiff_t path_offset;  // -1: the constant "/"
};

// ParseHostPortPath into exact-size heap outputs; the port starts at 1234.
Split SplitOf(const char* text) {
  std::vector<char> host(kHostSize, '#'), user(kUserSize, '#'), password(kPasswordSize, '#');
  uint16_t port = 1234;
  const char* path = ParseHostPortPath(text, host.data(), &port, user.data(), password.data());
  const bool inside = text && path >= text && path < text + std::strlen(text);
  return {host.data(), port, user.data(), password.data(), path, inside ? path - text : -1};
}

TEST(ParseHostPortPath, SplitsUserPasswordHostPortAndPath) {
  struct Case {
    const char* text;
    Split expected;
  };
  const Case cases[] = {
      {"user:secret@host.example:8080/a/b?c=d", {"host.example", 8080, "user", "secret", "/a/b?c=d", 29}},
      {"host.example", {"host.example", 1234, "", "", "/", -1}},  // port left as it was
      {"host.example/", {"host.example", 1234, "", "", "/", 12}},
      {"host:80x/p", {"host", 80, "", "", "/p", 8}},
      {"user@host", {"host", 1234, "user", "", "/", -1}},
      {"a:b:c@h:1", {"h", 1, "a", "b:c", "/", -1}},
      {"a@b@h", {"b@h", 1234, "a", "", "/", -1}},
      {"@host", {"host", 1234, "", "", "/", -1}},
      {"/path", {"", 1234, "", "", "/path", 0}},
      {"", {"", 1234, "", "", "/", -1}},
      {"host/p@x:9", {"host", 1234, "", "", "/p@x:9", 4}},  // "@" and ":" after the path start count for nothing
      // bad ports read as 0, never wrapped
      {"host:", {"host", 0, "", "", "/", -1}},
      {"host:abc/", {"host", 0, "", "", "/", 8}},
      {"host:65535", {"host", 65535, "", "", "/", -1}},
      {"host:65616/", {"host", 0, "", "", "/", 10}},
      {"host:99999999999999999999", {"host", 0, "", "", "/", -1}},
  };
  for (const Case& c : cases) {
    const Split s = SplitOf(c.text);
    EXPECT_EQ(s.host, c.expected.host) << c.text;
    EXPECT_EQ(s.port, c.expected.port) << c.text;
    EXPECT_EQ(s.user, c.expected.user) << c.text;
    EXPECT_EQ(s.password, c.expected.password) << c.text;
    EXPECT_EQ(s.path, c.expected.path) << c.text;
    EXPECT_EQ(s.path_offset, c.expected.path_offset) << c.text;
  }
}

TEST(ParseHostPortPath, LongPartsAreCutToTheirOutputs) {
  const std::string user(200, 'u'), password(200, 'p'), host(600, 'h');
  const std::string text = user + ":" + password + "@" + host + ":81/x";
  const Split s = SplitOf(text.c_str());
  EXPECT_EQ(s.user, std::string(kUserSize - 1, 'u'));
  EXPECT_EQ(s.password, std::string(kPasswordSize - 1, 'p'));
  EXPECT_EQ(s.host, std::string(kHostSize - 1, 'h'));
  EXPECT_EQ(s.port, 81);
  EXPECT_EQ(s.path, "/x");

  // user, password and port outputs are optional
  std::vector<char> h(kHostSize);
  EXPECT_STREQ(ParseHostPortPath("u:p@h:1/z", h.data(), nullptr, nullptr, nullptr), "/z");
  EXPECT_STREQ(h.data(), "h");
}

}  // namespace
