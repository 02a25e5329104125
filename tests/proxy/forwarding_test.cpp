// Forwarding helpers: the target of a URL and the X-Forwarded-For loop test.
#include "gateway/proxy/forwarding.h"

#include <gtest/gtest.h>

namespace {

TEST(TargetOfUrl, SchemeAndAuthority) {
  EXPECT_EQ(TargetOfUrl("http://u:p@host:81/path?q"), "http://u:p@host:81");
  EXPECT_EQ(TargetOfUrl("http://host"), "http://host");
  EXPECT_EQ(TargetOfUrl("http://example.test?x=1"), "http://example.test");
  EXPECT_EQ(TargetOfUrl("http://spy.test?@content.example/"), "http://spy.test");
  EXPECT_EQ(TargetOfUrl("http://127.0.0.1:18000#@outside.test/x"), "http://127.0.0.1:18000");
  EXPECT_EQ(TargetOfUrl("/relative"), "/relative");
  EXPECT_EQ(TargetOfUrl("host:443"), "host:443");
  EXPECT_EQ(TargetOfUrl("http://" + std::string(600, 'h') + "/").size(), 499u);
}

TEST(ForwardedForLoops, ClientAddressFollowedByEndOrComma) {
  struct Case {
    const char* value;
    int loops;
  } cases[] = {
      {"10.0.0.1", 1},          {"1.2.3.4, 10.0.0.1", 1}, {"10.0.0.1,1.2.3.4", 1},
      {"110.0.0.1", 1},  // a longer address that ends in the client's: the characters before are not tested
      {"10.0.0.11", 0},         {"10.0.0.1 , x", 0},        {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ForwardedForLoops(c.value, "10.0.0.1"), c.loops) << c.value;
}

}  // namespace
