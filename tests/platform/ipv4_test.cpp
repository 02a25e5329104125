// Strict dotted IPv4 parsing: only four decimal parts of 0 to 255 are an
// address; the resolver's loose forms and anything around the address are not.
// The resolver's numeric forms read as the system's inet_aton reads them,
// blanks after the number included.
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

// The resolver's numeric forms: what the system's resolver, and so an
// upstream proxy, takes a host text for.
TEST(ParseNumericIPv4, ReadsNumbersAsTheResolverDoes) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t host_order;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001},       {"2130706433", true, 0x7F000001},  // one part: all four bytes
      {"017700000001", true, 0x7F000001},    {"0x7f000001", true, 0x7F000001},
      {"0X7F000001", true, 0x7F000001},      {"0x7f.1", true, 0x7F000001},      // two parts: 8 + 24 bits
      {"127.1", true, 0x7F000001},           {"127.0.1", true, 0x7F000001},     // three parts: 8 + 8 + 16 bits
      {"0177.0.0.1", true, 0x7F000001},      {"0x7F.0x0.00.0x01", true, 0x7F000001},
      {"010.001.0.9", true, 0x08010009},     {"0", true, 0},
      {"0.0.0.0", true, 0},                  {"4294967295", true, 0xFFFFFFFF},
      {"1.16777215", true, 0x01FFFFFF},      {"1.2.65535", true, 0x0102FFFF},
      {"0xff.0xff.0xff.0xff", true, 0xFFFFFFFF},
      {"4294967296", false, 0},              {"1.16777216", false, 0},          // the last part overflows
      {"1.2.65536", false, 0},               {"1.2.3.256", false, 0},
      {"256.1", false, 0},                   {"0x100.1", false, 0},             // a leading part above a byte
      {"08", false, 0},                      {"0128.0.0.1", false, 0},          // 8 or 9 in an octal part
      {"0x", false, 0},                      {"0xg", false, 0},
      {"1.2.3.4.5", false, 0},               {"1.2.3.4.", false, 0},
      {"127..1", false, 0},                  {".127.1", false, 0},
      {"", false, 0},                        {"a127.1", false, 0},
      {" 127.1", false, 0},
      {"+1", false, 0},                      {"-1", false, 0},
      {"1e3", false, 0},                     {"99999999999999999999999", false, 0},
      {"localhost", false, 0},               {"0x7f.1:80", false, 0},
      // A blank ends the number, and whatever follows it is ignored.
      {"127.1 ", true, 0x7F000001},          {"127.0.0.1 x", true, 0x7F000001},
      {"127.1\tfoo", true, 0x7F000001},      {"2130706433\n", true, 0x7F000001},
      {"0x7f.1 :80", true, 0x7F000001},      {"127.0.0.1\r\nHost: x", true, 0x7F000001},
      {"127.0.0.1\v", true, 0x7F000001},     {"127.0.0.1\f.", true, 0x7F000001},
      {"0 x", true, 0},                      {"1 .2", true, 0x00000001},
      {"1. x", false, 0},                    {"0x x", false, 0},               // no digit before the blank
      {"08 x", false, 0},                    {"256.1 x", false, 0},
      {"4294967296 x", false, 0},            {"127.0.0.1x y", false, 0},
      {"127.0.0.1\x85", false, 0},           {"127.0.0.1\xa0", false, 0},      // not blanks in the C locale
  };
  for (const Case& c : cases) {
    in_addr a{};
    EXPECT_EQ(plat::ParseNumericIPv4(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ntohl(a.s_addr), c.host_order) << c.text;
    }
    // The system's own reading agrees.
    in_addr system{};
    EXPECT_EQ(inet_aton(c.text, &system) != 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(system.s_addr, a.s_addr) << c.text;
    }
  }
}

// A URL reader's numeric hosts: the resolver's forms, where a hexadecimal
// part may have no digits (it is 0) and one trailing dot may follow.
TEST(ParseUrlIPv4, ReadsNumbersAsUrlReadersDo) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t host_order;
  };
  const Case cases[] = {
      {"0x7f.0x.0x.1", true, 0x7F000001},  {"0x", true, 0},                    // a hex part without digits
      {"0X", true, 0},                     {"0x.0x.0x.0x", true, 0},
      {"0xa.0x.0x.5", true, 0x0A000005},   {"0X7F.1", true, 0x7F000001},
      {"127.0.0.1", true, 0x7F000001},     {"2130706433", true, 0x7F000001},  // the resolver's forms
      {"0177.0.0.1", true, 0x7F000001},    {"127.1", true, 0x7F000001},
      {"00", true, 0},                     {"127.0.0.1.", true, 0x7F000001},  // one trailing dot
      {"127.0.0.1..", false, 0},           {".", false, 0},
      {"", false, 0},                      {"127..1", false, 0},              // empty parts
      {"1.2.3.4.5", false, 0},             {"08", false, 0},
      {"0x0x", false, 0},                  {"0xg", false, 0},
      {"256.1", false, 0},                 {"0x100.0x", false, 0},
      {"1.16777216", false, 0},            {"4294967296", false, 0},
      {"127.0.0.1 x", false, 0},           {"0x7f.1:80", false, 0},           // no blank, no port
      {"localhost", false, 0},             {"0x7f.0x.0x.example", false, 0},
  };
  for (const Case& c : cases) {
    in_addr a{};
    EXPECT_EQ(plat::ParseUrlIPv4(c.text, &a), c.ok) << c.text;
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
