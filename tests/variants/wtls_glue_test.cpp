// The WTLS glue's pure pieces: the no_connection alert with its checksum,
// the session timeout setting and the two cipher suite lists.
#include "gateway/wap/wtls_glue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checksum byte i is the XOR of every datagram byte at an index congruent to i mod 4, with zeros
// filling the missing bytes. For 01 02 03 04 05, byte 0 is 01^05 = 04 and the rest are 02 03 04.
TEST(WTLSNoConnectionAlert, ChecksumIsTheXorOfEachFourthByteZeroPadded) {
  struct Case {
    std::vector<uint8_t> datagram;
    std::array<uint8_t, 4> checksum;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0x01, 0x02, 0x03, 0x04, 0x05}, {0x04, 0x02, 0x03, 0x04}},
      {{0xFF, 0x00, 0xAA}, {0xFF, 0x00, 0xAA, 0x00}},
      {{1, 2, 3, 4, 1, 2, 3, 4}, {0, 0, 0, 0}},
      {{0x10, 0x20, 0x30, 0x40, 0x01, 0x02, 0x03, 0x04, 0x80}, {0x91, 0x22, 0x33, 0x44}},
  };
  for (const Case& c : cases) {
    const auto alert = WTLSNoConnectionAlert(c.datagram.data(), c.datagram.size());
    // Every alert starts with these seven bytes, whatever the datagram. The four checksum bytes
    // follow from offset 7.
    const std::array<uint8_t, 7> head = {0xC2, 0xFF, 0xFF, 0x00, 0x06, 0x02, 0x05};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), alert.begin()));
    EXPECT_TRUE(std::equal(c.checksum.begin(), c.checksum.end(), alert.begin() + 7)) << c.datagram.size();
  }
}

// A null, empty, zero or non-numeric value gives 1800 seconds. Otherwise the value is taken as
// minutes, so "5" gives 300.
TEST(WTLSSessionTimeoutSeconds, EmptyOrZeroMeansThirtyMinutes) {
  EXPECT_EQ(WTLSSessionTimeoutSeconds(""), 1800u);
  EXPECT_EQ(WTLSSessionTimeoutSeconds("0"), 1800u);
  EXPECT_EQ(WTLSSessionTimeoutSeconds("x"), 1800u);
  EXPECT_EQ(WTLSSessionTimeoutSeconds(nullptr), 1800u);
  EXPECT_EQ(WTLSSessionTimeoutSeconds("5"), 300u);
  // A value too large is clamped to the largest whole number of minutes that fits in 32 bits, so
  // it does not wrap.
  EXPECT_EQ(WTLSSessionTimeoutSeconds("99999999999"), (UINT32_MAX / 60) * 60);  // no wrap
}

TEST(WTLSCipherSuites, The128BitListHoldsNoShortKeys) {
  size_t all = 0;
  // Both lists end at an entry whose bulk_cipher is 0. The full list holds 9 suites, and the 128
  // list holds 6, each RC5 CBC or 3DES.
  for (const CWTLS_CipherSuite* s = WTLSCipherSuitesAll; s->bulk_cipher != 0; ++s) ++all;
  EXPECT_EQ(all, 9u);
  size_t strong = 0;
  for (const CWTLS_CipherSuite* s = WTLSCipherSuites128; s->bulk_cipher != 0; ++s, ++strong)
    EXPECT_TRUE(s->bulk_cipher == CWTLS_RC5_CBC || s->bulk_cipher == CWTLS_3DES_CBC_EDE);
  EXPECT_EQ(strong, 6u);
}

}  // namespace
