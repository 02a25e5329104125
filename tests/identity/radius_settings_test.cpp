/*
 * Checks how RADIUS settings are read from an INI section. Each reading takes the file and the
 * earlier settings, so some values, such as the ports while RADIUS is off, carry over. Forward
 * entries are parsed one value at a time and then read as a table of fifty numbered keys, which
 * logs each set key when debugging is on.
 */
#include "gateway/identity/radius_settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "gateway/identity/radius_forward.h"
#include "tests/core/core_test_env.h"

namespace {

// Prepends the section header, so that the keys land in the section the reader looks in.
plat::IniFile Ini(const std::string& keys) {
  plat::IniFile ini;
  ini.LoadText("[TOLVA]\r\n" + keys);
  return ini;
}

TEST(RadiusSettingsTest, InitialValuesBeforeTheFirstReading) {
  const RadiusSettings s;
  EXPECT_EQ(s.RadiusSecretValidate, 1u);
  EXPECT_EQ(s.RadiusEnableLog, 1u);
  EXPECT_EQ(s.EnableRadius, 0u);
  EXPECT_TRUE(s.RadiusSecret.empty());
}

TEST(RadiusSettingsTest, KeysReadWithTheirDefaultsAndLimits) {
  // With no keys at all, every switch keeps its initial value: secret checks and logging on,
  // RADIUS off.
  const RadiusSettings empty = ReadRadiusSettings(Ini(""), RadiusSettings{});
  EXPECT_EQ(empty.RadiusSecretValidate, 1u);
  EXPECT_EQ(empty.RadiusEnableLog, 1u);
  EXPECT_EQ(empty.RadiusRequireCLI, 0u);
  EXPECT_EQ(empty.EnableRadius, 0u);

  // The 200-character secret comes back cut to kRadiusSecretMax, and "15 minutes" is taken as 15,
  // stored as 15 × 60 = 900 seconds.
  const RadiusSettings s = ReadRadiusSettings(Ini("RadiusSecret=" + std::string(200, 's') +
                                                  "\r\nRadiusSecretValidate=No\r\nRadiusEnableLog=no\r\n"
                                                  "RadiusAllowUserNameAsMSISDN=yes\r\nRadiusUseNasPort=1\r\n"
                                                  "RadiusIPAllocTimeout=15 minutes\r\nHHECallbackURL=http://127.0.0.1/x\r\n"
                                                  "VekWAPRadiusPrimary=127.0.0.1:1700\r\n"),
                                              RadiusSettings{});
  EXPECT_EQ(s.RadiusSecret, std::string(kRadiusSecretMax, 's'));
  EXPECT_EQ(s.RadiusSecretValidate, 0u);
  EXPECT_EQ(s.RadiusEnableLog, 0u);
  EXPECT_EQ(s.RadiusAllowUserNameAsMSISDN, 1u);
  EXPECT_EQ(s.RadiusUseNasPort, 1u);
  EXPECT_EQ(s.RadiusIPAllocTimeout, 15u * 60);
  EXPECT_EQ(s.HHECallbackURL, "http://127.0.0.1/x");
  EXPECT_EQ(s.VekWAPRadiusPrimary, "127.0.0.1:1700");

  // Minutes that overflow 32 bits of seconds saturate instead of wrapping.
  EXPECT_EQ(ReadRadiusSettings(Ini("RadiusIPAllocTimeout=99999999999\r\n"), RadiusSettings{}).RadiusIPAllocTimeout,
            kRadiusIPAllocTimeoutMaxSeconds);
  // A value that does not start with a digit reads as 0.
  EXPECT_EQ(ReadRadiusSettings(Ini("RadiusIPAllocTimeout=x5\r\n"), RadiusSettings{}).RadiusIPAllocTimeout, 0u);
}

TEST(RadiusSettingsTest, PortsAreReadOnlyWhileRadiusIsEnabled) {
  struct Case {
    const char* keys;
    uint16_t acct;
    uint16_t auth;
  } cases[] = {
      {"EnableRadius=Yes\r\n", 1813, 0},
      {"EnableRadius=Yes\r\nRadiusAccountingPort=0\r\nRadiusServerPort=0\r\n", 1813, 0},
      {"EnableRadius=Yes\r\nRadiusAccountingPort=1646\r\nRadiusServerPort=1645\r\n", 1646, 1645},
      {"EnableRadius=Yes\r\nRadiusAccountingPort=70000\r\nRadiusServerPort=-5\r\n", 1813, 0},
      // Off: the ports keep the values of the earlier reading.
      {"EnableRadius=No\r\nRadiusAccountingPort=2000\r\nRadiusServerPort=2001\r\n", 3000, 3001},
  };
  // Earlier ports that differ from every default show that a reading with RADIUS off copies them
  // rather than resetting them.
  RadiusSettings earlier;
  earlier.RadiusAccountingPort = 3000;
  earlier.RadiusServerPort = 3001;
  for (const Case& c : cases) {
    // 0, 70000 (over 16 bits) and -5 all fall back to the defaults: accounting 1813, server 0.
    const RadiusSettings s = ReadRadiusSettings(Ini(c.keys), earlier);
    EXPECT_EQ(s.RadiusAccountingPort, c.acct) << c.keys;
    EXPECT_EQ(s.RadiusServerPort, c.auth) << c.keys;
  }
}

TEST(RadiusSettingsTest, ForwardValuesParse) {
  struct Case {
    const char* value;
    const char* address;  // null: empty entry
    uint16_t port;
    bool usable;
  } cases[] = {
      {"", nullptr, 0, false},
      {"127.0.0.1", "127.0.0.1", 1813, true},
      {"127.0.0.2:1700", "127.0.0.2", 1700, true},
      {"0.0.0.0", nullptr, 0, false},
      {"radius.example", "255.255.255.255", 1813, false},  // no name is resolved
      {"127.0.0.1:", "127.0.0.1", 0, false},
      {"127.0.0.1:70000", "127.0.0.1", 0, false},
      {"127.0.0.1:17x", "127.0.0.1", 0, false},
  };
  for (const Case& c : cases) {
    const RadiusForwardEntry e = ParseRadiusForward(c.value);
    if (c.address == nullptr) {
      EXPECT_EQ(e.address, 0u) << c.value;
      continue;
    }
    // inet_pton gives network byte order, the same order as e.address.
    in_addr a{};
    inet_pton(AF_INET, c.address, &a);
    EXPECT_EQ(e.address, a.s_addr) << c.value;
    EXPECT_EQ(e.port, c.port) << c.value;
    // An entry is usable only with a nonzero port and a numeric address; a bad port reads as 0.
    EXPECT_EQ(e.usable, c.usable) << c.value;
  }
}

class RadiusForwardTableTest : public CoreEnvTest {};

TEST_F(RadiusForwardTableTest, AllFiftyKeysAreReadAndLoggedAsThreeLines) {
  GatewaySettings g;
  // Debug on, so reading the table writes its lines to WAPDEBUG.LOG.
  g.Debug = 1;
  PublishSettings(g);
  const RadiusForwardList t =
      ReadRadiusForwardTable(Ini("RadiusForward1=127.0.0.1:1700\r\nRadiusForward3=127.0.0.3\r\nRadiusForward50=127.0.0.50\r\n"));
  // Index 0 holds RadiusForward1; a key missing from the file leaves its slot at address 0.
  EXPECT_NE(t[0].address, 0u);
  EXPECT_EQ(t[1].address, 0u);
  EXPECT_NE(t[2].address, 0u);
  EXPECT_NE(t[49].address, 0u);
  const std::string log = Read("WAPDEBUG.LOG");
  for (const char* text : {" RadiusForward1\r\n", " 127.0.0.1:1700\r\n", " 127.0.0.1\r\n", " RadiusForward50\r\n",
                           " 127.0.0.50\r\n"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
  // A key that is not set writes no log line.
  EXPECT_EQ(log.find("RadiusForward2\r\n"), std::string::npos);
}

}  // namespace
