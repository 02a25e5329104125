#include "gateway/identity/header_enrichment.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/identity/identity_test_env.h"

namespace {

TEST(HHELineRuleTest, OnlyPlainHeaderLinesOutsideFramingAndRoutingPass) {
  struct Case {
    const char* line;
    int allowed;
  };
  const Case cases[] = {
      {"X-Subscriber: 4917", 1},
      {"X_Under-9:value with blanks and !\"#~", 1},
      {"X-Empty:", 1},
      {"", 0},
      {": no name", 0},
      {"X Blank: 1", 0},
      {"X-Tab:\tvalue", 0},
      {"X-High: caf\xe9", 0},
      {"X-Del: a\x7f", 0},
      {"no colon", 0},
      {"Host: evil.example", 0},
      {"content-length: 0", 0},
      {"Transfer-Encoding: chunked", 0},
      {"Connection: close", 0},
      {"Keep-Alive: 5", 0},
      {"Upgrade: h2c", 0},
      {"TE: trailers", 0},
      {"Trailer: X", 0},
      {"Expect: 100-continue", 0},
      {"Via: 1.1 x", 0},
      {"Max-Forwards: 1", 0},
      {"Proxy-Authorization: Basic eDp5", 0},
      {"proxy-connection: keep-alive", 0},
      {"X-Host: fine", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(HHEHeaderLineAllowed(c.line), c.allowed) << c.line;
}

TEST(HHELineRuleTest, FilterKeepsTheAllowedLinesJoinedByCrLf) {
  EXPECT_EQ(HHEFilterText("X-A: 1\r\nHost: x\r\nX-B: 2\nbad line\rX-C: 3\r\n"), "X-A: 1\r\nX-B: 2\r\nX-C: 3");
  EXPECT_EQ(HHEFilterText(""), "");
  EXPECT_EQ(HHEFilterText("\r\n\r\n"), "");
}

}  // namespace
