// Strict dotted IPv4 parsing: only four decimal parts of 0 to 255 are an
// address; the resolver's loose forms and anything around the address are not.
// The text of an address reads back as the same address.
#include "platform/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(ParseIPv4, AcceptsOnlyFourDecimalParts) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t host_order;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001},   {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF}, {"010.001.0.9", true, 0x0A010009},  // never octal
      {"256.0.0.1", false, 0},           {"127.1", false, 0},
      {"2130706433", false, 0},          {"0x7f.0.0.1", false, 0},
      {"1.2.3.4.", false, 0},            {"1.2.3.4 ", false, 0},
      {" 1.2.3.4", false, 0},            {"1..3.4", false, 0},
      {"", false, 0},                    {"1.2.3.-4", false, 0},
  };
  for (const Case& c : cases) {
    in_addr a{};
    EXPECT_EQ(plat::ParseIPv4(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ntohl(a.s_addr), c.host_order) << c.text;
    }
  }
}

TEST(IPv4Text, FirstByteFirstAndBackAgain) {
  for (const char* text : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.20.200"}) {
    in_addr a{};
    ASSERT_TRUE(plat::ParseIPv4(text, &a));
    EXPECT_EQ(plat::IPv4Text(a), text);
    EXPECT_EQ(plat::IPv4Text(a.s_addr), text);
  }
}

}  // namespace
