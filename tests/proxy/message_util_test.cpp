// Header-block editing: ICAP detection, header length with encapsulated
// offsets, deleting (prefixes, folded lines), inserting (growth, bare LF) and
// host/port/credential splitting.
#include "gateway/proxy/message_util.h"

#include "tests/proxy/proxy_test_env.h"

namespace {

// Tokens may be separated by spaces or tabs and the version is matched in any case, but the third
// token must lie on the first line and must carry the version after "ICAP"; empty text is not
// ICAP.
TEST(IsIcapMessage, ThirdTokenOfTheFirstLineOnly) {
  struct Case {
    const char* text;
    int icap;
  } cases[] = {
      {"OPTIONS icap://h/x ICAP/1.0\r\n\r\n", 1},
      {"  REQMOD\ticap://h/x\t icap/1.0\r\n", 1},
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"GET /x\r\nICAP/1.0: y\r\n\r\n", 0},  // the token may not come from the next line
      {"GET\r\n/ ICAP/1.0\r\n", 0},
      {"GET / ICAP", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIcapMessage(c.text), c.icap) << c.text;
}

TEST(HttpMessageHeaderLength, HttpAndIcapWithEncapsulatedOffsets) {
  const std::string icap_head = "REQMOD icap://h/r ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=";
  struct Case {
    std::string text;
    uint32_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      // The 68-byte ICAP header block plus the 18-byte encapsulated header.
      {icap_head + "18\r\n\r\nGET / HTTP/1.1\r\n\r\n0\r\n\r\n", 86},
      {icap_head + "18\r\n\r\nGET / HTTP/1.1\r\n", 0},  // encapsulated header not all here
      {"REQMOD icap://h/r ICAP/1.0\r\nEncapsulated: null-body=0\r\n\r\n", 57},
      {icap_head + "99999999999999999999\r\n\r\n", 0},  // an offset that cannot be honoured
      {icap_head + "65537\r\n\r\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpMessageHeaderLength(c.text.c_str()), c.length) << c.text;
}

// Spaces before the digits are skipped and 65536 is the largest offset taken; a null-body or a
// missing Encapsulated line gives kNone rather than kBad.
TEST(IcapBodyOffset, BoundedDecimal) {
  uint32_t offset = 0;
  EXPECT_EQ(IcapBodyOffset("X i ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body= 65536\r\n\r\n", &offset),
            IcapOffset::kSet);
  EXPECT_EQ(offset, 65536u);
  EXPECT_EQ(IcapBodyOffset("X i ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=65537\r\n\r\n", &offset),
            IcapOffset::kBad);
  EXPECT_EQ(IcapBodyOffset("X i ICAP/1.0\r\nEncapsulated: null-body=0\r\n\r\n", &offset), IcapOffset::kNone);
  EXPECT_EQ(IcapBodyOffset("X i ICAP/1.0\r\n\r\n", &offset), IcapOffset::kNone);
}

// The name is a prefix matched in any case, continuation lines that start with space or tab go
// with their header, and the search stops at the empty line, so body text and the start line are
// never touched.
TEST(DeleteHeader, PrefixesFoldedLinesAndTheHeaderBlockEnd) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"Proxy-", "GET / HTTP/1.1\r\nProxy-Connection: x\r\nHost: a\r\nproxy-authorization: y\r\nPROXY-Foo: z\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"X-A:", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\tand more\r\nX-B: 2\r\n\r\n", "GET / HTTP/1.1\r\nX-B: 2\r\n\r\n"},
      {"Host:", "GET / HTTP/1.1\r\nHost: a\r\n\r\nHost: body line\r\n",
       "GET / HTTP/1.1\r\n\r\nHost: body line\r\n"},  // nothing after the header block
      {"Host:", "GET / HTTP/1.1\nHost: a\nhost: b\n\n", "GET / HTTP/1.1\n\n"},
      {"GET", "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},  // never the start line
      {"X-A:", "GET / HTTP/1.1\r\nX-A: 1", "GET / HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    Message m(c.in);
    DeleteHeader(c.name, m.data, &m.length);
    EXPECT_EQ(m.str(), c.out) << c.in;
    EXPECT_EQ(m.data[m.length], '\0');
  }
}

// The new line always ends in CRLF, even in a bare-LF message, and goes before the empty line, or
// at the end when there is none.
TEST(InsertHeader, BeforeTheEmptyLineWithGrowth) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", "GET / HTTP/1.1\r\nHost: a\r\nX-New: 1\r\n\r\nbody"},
      {"GET / HTTP/1.1\nHost: a\n\nbody", "GET / HTTP/1.1\nHost: a\nX-New: 1\r\n\nbody"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r\nHost: a\r\nX-New: 1\r\n"},
  };
  for (const Case& c : cases) {
    Message m(c.in);
    InsertHeader("X-New: 1", &m.data, &m.length, nullptr);  // without a capacity: always moved
    EXPECT_EQ(m.str(), c.out);
    EXPECT_EQ(m.data[m.length], '\0');
  }
  // With a capacity: grown by the line plus 512 only when the room runs out.
  Message m("GET / HTTP/1.1\r\n\r\n", 30);
  const char* before = m.data;
  uint32_t capacity = m.capacity;
  InsertHeader("A: 1", &m.data, &m.length, &capacity);
  EXPECT_EQ(m.data, before);
  EXPECT_EQ(capacity, m.capacity);
  // "GET / HTTP/1.1\r\n\r\n" is 18 bytes; "A: 1\r\n" brings it to 24, within 30, but the 15-byte B
  // line would make 39, so the buffer grows by the 13-character line plus 512.
  InsertHeader("B: 2222222222", &m.data, &m.length, &capacity);
  EXPECT_EQ(capacity, m.capacity + 13 + 512);
  EXPECT_EQ(m.str(), "GET / HTTP/1.1\r\nA: 1\r\nB: 2222222222\r\n\r\n");
}

// When the text has no ':', the port keeps its old value; an empty port becomes 0, and a port
// above 65535 or with trailing non-digits makes the result 0. Absent user and password are cleared
// to empty.
TEST(ParseHostPort, UserPasswordHostAndPort) {
  struct Case {
    const char* text;
    int result;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
  } cases[] = {
      {"bob:secret@example.com:8080", 1, "example.com", 8080, "bob", "secret"},
      {"bob@example.com", 1, "example.com", 7, "bob", ""},
      {"example.com", 1, "example.com", 7, "", ""},  // the port is left alone
      {"example.com:", 1, "example.com", 0, "", ""},
      {"a@b@c:1", 1, "b@c", 1, "a", ""},  // the first '@' counts
      {"example.com:65536", 0, "example.com", 0, "", ""},
      {"example.com:80x", 0, "example.com", 0, "", ""},
  };
  for (const Case& c : cases) {
    char host[kProxyHostSize];
    char user[kProxyUserSize] = "old";
    char password[kProxyPasswordSize] = "old";
    uint16_t port = 7;
    EXPECT_EQ(ParseHostPort(c.text, host, &port, user, password), c.result) << c.text;
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(password, c.password);
  }
  // In place, with long credentials cut to 149 characters.
  std::string long_text = std::string(200, 'u') + ":" + std::string(200, 'p') + "@h:1";
  char buffer[kProxyHostSize];
  std::strcpy(buffer, long_text.c_str());
  char user[kProxyUserSize];
  char password[kProxyPasswordSize];
  uint16_t port = 0;
  // The host buffer may be the input text itself; the credentials are copied out before the host
  // overwrites it.
  ParseHostPort(buffer, buffer, &port, user, password);
  EXPECT_STREQ(buffer, "h");
  EXPECT_EQ(std::strlen(user), 149u);
  EXPECT_EQ(std::strlen(password), 149u);
}

}  // namespace
