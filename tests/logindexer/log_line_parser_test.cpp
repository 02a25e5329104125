// Access-log line parser: a full line into every column, the messages and
// silent skips of each field in order, the cuts to the column limits, byte
// counts beyond 32 bits, the user agent with inner quotes and the trailing
// byte count, and the server and domain rules with the address test.
#include <gtest/gtest.h>

#include <string>

#include "logindexer/log_line_parser.h"

namespace logidx {
namespace {

const char kGood[] =
    "10.1.2.3 4477001 [14/Dec/2026:10:11:12 +0100] \"GET http://web.shop.co.uk:8080/a/b?c\" 200 1234 "
    "\"http://ref/\" \"Nokia6230/2.0 (05.43)\"";

TEST(LogLineParser, FullLineFillsEveryColumn) {
  LogRow row;
  std::string message;
  ASSERT_TRUE(ParseLogLine(kGood, row, &message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(row.request_ip, "10.1.2.3");
  EXPECT_EQ(row.msisdn, "4477001");
  EXPECT_EQ(row.request_date, "20261214");
  EXPECT_EQ(row.request_time, "101112");
  EXPECT_EQ(row.request_type, "GET");
  EXPECT_EQ(row.request_url, "http://web.shop.co.uk:8080/a/b?c");
  EXPECT_EQ(row.request_server, "web.shop.co.uk");
  EXPECT_EQ(row.request_domain, "shop.co.uk");
  EXPECT_EQ(row.http_status, "200");
  EXPECT_EQ(row.bytes_out, 1234);
  EXPECT_EQ(row.bytes_in, 0);
  EXPECT_EQ(row.user_agent, "Nokia6230/2.0 (05.43)");
}

TEST(LogLineParser, ServiceAndSessionLines) {
  LogRow row;
  std::string message;
  ASSERT_TRUE(ParseLogLine("127.0.0.1 - [01/jan/2027:00:00:05 +0000] \"STARTSERVICE \" 200 0 \"\" \"\"", row, &message));
  EXPECT_EQ(row.msisdn, "");
  EXPECT_EQ(row.request_type, "STARTSERVICE");
  EXPECT_EQ(row.request_url, "");
  EXPECT_EQ(row.request_server, "");
  EXPECT_EQ(row.request_domain, "");
  EXPECT_EQ(row.request_date, "20270101");
  ASSERT_TRUE(ParseLogLine("10.0.0.9 447 [01/Jan/2027:00:00:05 +0000] \"CONNECT \" 200 0 \"\" \"UA x\" 77", row, &message));
  EXPECT_EQ(row.request_type, "CONNECT");
  EXPECT_EQ(row.request_url, "");
  EXPECT_EQ(row.user_agent, "UA x");
  EXPECT_EQ(row.bytes_in, 77);
}

struct Rejected {
  const char* line;
  const char* message;  // "" for a silent skip
};

TEST(LogLineParser, EachFieldFaultHasItsMessageOrSkipsSilently) {
  const Rejected cases[] = {
      {"nospace", "No RequestIP - nospace\r\n"},
      {"", "No RequestIP - \r\n"},
      {"1.2.3.4   447", "No MSISDN - 447\r\n"},
      {"1.2.3.4 - 14/Dec/2026:10:11:12 +0000] \"GET /\" 200 1 \"\" \"\"", ""},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000 \"GET /\" 200 1 \"\" \"\"", ""},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000]", "Invalid Date10 - [14/Dec/2026:10:11:12 +0000]\r\n"},
      {"1.2.3.4 - [x4/Dec/2026:10:11:12 +0000] \"GET /\" 200 1 \"\" \"\"", ""},
      {"1.2.3.4 - [14-Dec/2026:10:11:12 +0000] \"GET /\" 200 1",
       "Invalid Date1 - -Dec/2026:10:11:12 +0000] \"GET /\" 200 1\r\n"},
      {"1.2.3.4 - [14/Dez/2026:10:11:12 +0000] x", "Invalid Date2 - Dez/2026:10:11:12 +0000] x\r\n"},
      {"1.2.3.4 - [14/Dec/x026:10:11:12 +0000] x", "Invalid Date3 - x026:10:11:12 +0000] x\r\n"},
      {"1.2.3.4 - [14/Dec] x", "Invalid Date3 -  x\r\n"},
      {"1.2.3.4 - [14/Dec/2026-10:11:12 +0000] x", "Invalid Date4 - -10:11:12 +0000] x\r\n"},
      {"1.2.3.4 - [14/Dec/2026:xx:11:12 +0000] x", "Invalid Date5 - xx:11:12 +0000] x\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10.11:12 +0000] x", "Invalid Date6 - .11:12 +0000] x\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10::12 +0000] x", "Invalid Date7 - :12 +0000] x\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11;12 +0000] x", "Invalid Date8 - ;12 +0000] x\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:] x", "Invalid Date9 - ] x\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] GET / 200", "Invalid requestURL - GET / 200\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] \"GET / 200 1", "Invalid requestURL1 - \"GET / 200 1\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] \"GET\" 200 1", "Invalid requestURL3 - GET\" 200 1\r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] \"GET /\"   ", "Invalid HTTPStatus -    \r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] \"GET /\"", "Invalid HTTPStatus - \r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] \"GET /\" 200", ""},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] \"GET /\" 200 ", "Invalid BytesOut - \r\n"},
      {"1.2.3.4 - [14/Dec/2026:10:11:12 +0000] \"GET /\" 200 99", ""},
  };
  for (const Rejected& c : cases) {
    LogRow row;
    std::string message = "stale";
    EXPECT_FALSE(ParseLogLine(c.line, row, &message)) << c.line;
    EXPECT_EQ(message, c.message) << c.line;
  }
}

TEST(LogLineParser, LongFieldsAreCutAndLargeCountsKept) {
  const std::string ip(60, '1');
  const std::string user(70, '7');
  const std::string agent(300, 'a');
  const std::string host(300, 'h');
  const std::string line = ip + " " + user + " [14/Dec/2026:10:11:12 +0000] \"" + std::string(60, 'M') + " http://" +
                           host + "/\" " + std::string(60, '5') + " 4294967295 \"\" \"" + agent + "\" 5000000000";
  LogRow row;
  std::string message;
  ASSERT_TRUE(ParseLogLine(line, row, &message));
  EXPECT_EQ(row.request_ip, ip.substr(0, 49));
  EXPECT_EQ(row.msisdn, user.substr(0, 49));
  EXPECT_EQ(row.request_type, std::string(49, 'M'));
  EXPECT_EQ(row.request_server, host.substr(0, 249));
  EXPECT_EQ(row.http_status, std::string(49, '5'));
  EXPECT_EQ(row.bytes_out, 4294967295LL);
  EXPECT_EQ(row.user_agent, agent.substr(0, 249));
  EXPECT_EQ(row.bytes_in, 5000000000LL);
}

TEST(LogLineParser, OddButStoredLines) {
  LogRow row;
  std::string message;
  // Quotes inside the user agent, Ctrl-Z and tabs as blanks, a year of digits
  // as long as they last cut to the column.
  ASSERT_TRUE(ParseLogLine("1.2.3.4\t- [7/Dec/20261:1:2:3 +0000]\x1a\"POST  /x\" 404 -12 \"r\" \"say \"hi\" ok\" 8",
                           row, &message));
  EXPECT_EQ(row.request_date, "20261120");  // "%04u%02u%02u" of 20261, 12, 7 cut to 8
  EXPECT_EQ(row.request_time, "010203");
  EXPECT_EQ(row.request_type, "POST");
  EXPECT_EQ(row.request_url, "/x");
  EXPECT_EQ(row.bytes_out, -12);
  EXPECT_EQ(row.user_agent, "say \"hi\" ok");
  EXPECT_EQ(row.bytes_in, 8);
  // No referer and user agent: stored with both empty.
  ASSERT_TRUE(ParseLogLine("1.2.3.4 - [7/Dec/2026:1:2:3 +0000] \"GET /\" 200 5 x", row, &message));
  EXPECT_EQ(row.user_agent, "");
  EXPECT_EQ(row.bytes_in, 0);
  // A NUL ends the line.
  const std::string with_nul = std::string("1.2.3.4 - [7/Dec/2026:1:2:3 +0000] \"GET /\" 200 5 \"\" \"ua\"") + '\0' + "x\"";
  ASSERT_TRUE(ParseLogLine(with_nul, row, &message));
  EXPECT_EQ(row.user_agent, "ua");
}

struct Host {
  const char* url;
  const char* server;
  const char* domain;
};

TEST(LogLineParser, ServerAndDomainOfUrls) {
  const Host cases[] = {
      {"http://web.shop.co.uk:8080/path", "web.shop.co.uk", "shop.co.uk"},
      {"http://mail.example.com/", "mail.example.com", "example.com"},
      {"http://192.168.10.20:8080/x", "192.168.10.20", "192.168.10.20"},
      {"http://intranet/x", "intranet", "intranet"},
      {"wap.example.org:443", "wap.example.org", "example.org"},
      {"http://user:secret@www.example.com/", "www.example.com", "example.com"},
      {"http://a.b.shop.com.au/", "a.b.shop.com.au", "shop.com.au"},
      {"http://x.tiny.ab.cd/", "x.tiny.ab.cd", "tiny.ab.cd"},
      {"http://x.abc.de/", "x.abc.de", "x.abc.de"},
      {"http://x.abcd.de/", "x.abcd.de", "abcd.de"},
      {"http://co.uk/", "co.uk", "co.uk"},
      {"http://host.\\x", "host.", "host."},
      {"http://a..com/", "a..com", "a..com"},
      {"/relative/path", "", ""},
      {"http://0.1.2.3/", "0.1.2.3", "1.2.3"},
  };
  for (const Host& c : cases) {
    EXPECT_EQ(RequestServerOf(c.url), c.server) << c.url;
    EXPECT_EQ(RequestDomainOf(RequestServerOf(c.url)), c.domain) << c.url;
  }
}

TEST(LogLineParser, Ipv4AddressTest) {
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"10.0.0.1", 1}, {"255.255.255.255", 1}, {"  1.2.3.4 \r\n", 1}, {"1..2.3", 1},  {"0.1.2.3", 0},
      {".1.2.3", 0},   {"1.2.3", 0},           {"1.2.3.4.5", 0},      {"1.2.3.256", 0}, {"1.2.3.x", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIPv4Address(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace logidx
