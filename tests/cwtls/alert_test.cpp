// Alert checksum, the no-connection record and alert parsing.
#include "cwtls/alert.h"

#include <gtest/gtest.h>

#include "tests/cwtls/test_util.h"

using namespace cwtls;
using cwtls_test::hex;
using cwtls_test::to_hex;

TEST(Alert, ChecksumAndNoConnectionRecord) {
  const auto datagram = hex("010203040506070809");
  EXPECT_EQ(to_hex(alert_checksum(datagram)), "0d04040c");
  EXPECT_EQ(to_hex(no_connection_alert(datagram)), "c2ffff000602050d04040c");
  EXPECT_EQ(to_hex(alert_checksum({})), "00000000");
  EXPECT_EQ(to_hex(alert_body(alert_level::kFatal, alert_description::kHandshakeFailure,
                              hex("ff00ff00ff"))),
            "0328" "0000ff00");  // ff^ff, 00, ff, 00
}

TEST(Alert, ParsesOnlyWellFormedAlerts) {
  const auto a = parse_alert(hex("010000000000"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->level, alert_level::kWarning);
  EXPECT_EQ(a->description, alert_description::kConnectionCloseNotify);
  EXPECT_FALSE(parse_alert(hex("0100000000")).has_value());
  EXPECT_FALSE(parse_alert(hex("01000000000000")).has_value());
  EXPECT_FALSE(parse_alert(hex("040000000000")).has_value());
  EXPECT_FALSE(parse_alert(hex("000000000000")).has_value());
  EXPECT_STREQ(alert_description_name(57), "duplicate_finished_received");
  EXPECT_STREQ(alert_description_name(2), "unknown");
}
