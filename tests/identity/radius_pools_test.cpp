/*
 * Tests address pools that are read from per-NAS ini sections and handed out by holder. It covers
 * key parsing, table build order, allocation and release, the ten-second reuse wait, the
 * allocation timeout, port-based holders and the 24-character holder cut. The fixture pins the
 * clock to kStart before each test and builds from empty text afterwards to clear the table.
 * SetPoolSettings republishes RADIUS settings with only the port switch and timeout changed, and
 * Addresses reads the snapshot in table order.
 */
#include "gateway/identity/radius_pools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/identity/identity_test_env.h"

namespace {

constexpr uint32_t kStart = 1800000000;  // a fixed moment, seconds since 1970

class RadiusPoolsTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    SetNow(kStart);
  }
  void TearDown() override {
    Build("");
    IdentityEnvTest::TearDown();
  }

  // Returns the number of pool entries built, which the build test checks as 5.
  static uint32_t Build(const std::string& text) {
    plat::IniFile ini;
    ini.LoadText(text);
    return RadiusBuildAddressPoolsFrom(ini);
  }

  // Only unix_time is set; the pool code reads no other clock field in these tests.
  static void SetNow(uint32_t seconds) {
    plat::LocalTime t;
    t.unix_time = seconds;
    SetClock(t);
  }

  static void SetPoolSettings(bool use_nas_port, uint32_t timeout_seconds) {
    RadiusSettings r = *GetRadiusSettings();
    r.RadiusUseNasPort = use_nas_port ? 1 : 0;
    r.RadiusIPAllocTimeout = timeout_seconds;
    PublishRadiusSettings(r);
  }

  // The allocated address, "" when none.
  static std::string Alloc(const char* nas, uint32_t port, const char* holder) {
    // Prefilling the buffer with "x" makes Alloc's check fail unless a failed allocation clears
    // the output.
    char out[16] = "x";
    const int ok = RadiusAllocPoolAddress(nas, port, holder, out, sizeof out);
    EXPECT_EQ(ok, out[0] != '\0' ? 1 : 0);
    return out;
  }

  static std::vector<std::string> Addresses() {
    std::vector<std::string> out;
    for (const AddressPoolEntry& e : RadiusPoolSnapshot()) {
      char text[16];
      // Printing the bytes in memory order gives the dotted form, which shows that pool_address is
      // kept in network byte order.
      const auto* b = reinterpret_cast<const unsigned char*>(&e.pool_address);
      snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      out.push_back(text);
    }
    return out;
  }
};

// A range only varies the last byte and is inclusive, so "10-12" gives three addresses. An end of
// 0, a missing end or an end equal to the start gives one address, and an end above 255 stops at
// 255 (250 to 255 is 6). An end below the start, a leading space, a missing or non-numeric part,
// or an overflowing number is invalid.
TEST(RadiusPoolKeyTest, ParsesSingleAddressesAndLastByteRanges) {
  struct Case {
    const char* value;
    size_t count;  // 0: invalid
    const char* first;
  };
  const Case cases[] = {
      {"192.168.1.10", 1, "192.168.1.10"},
      {"192.168.1.10-12", 3, "192.168.1.10"},
      {"10.0.0.7-0", 1, "10.0.0.7"},
      {"10.0.0.7-", 1, "10.0.0.7"},
      {"10.0.0.7-7", 1, "10.0.0.7"},
      {"10.0.0.250-300", 6, "10.0.0.250"},  // never beyond 255
      {"10.0.0.250-5", 0, nullptr},
      {"10.0.0.256", 0, nullptr},
      {"10.0.0", 0, nullptr},
      {"a.0.0.1", 0, nullptr},
      {" 10.0.0.1", 0, nullptr},
      {"10.0.0.99999999999", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> got = RadiusParsePoolKey(c.value);
    ASSERT_EQ(got.size(), c.count) << c.value;
    if (c.count == 0) continue;
    in_addr a{};
    a.s_addr = got[0];
    EXPECT_STREQ(inet_ntoa(a), c.first) << c.value;
  }
}

// Section names match without regard to case. An invalid key such as 250-5 is skipped while later
// keys are still read, but AddressPool5 is never reached because reading stops at the missing
// AddressPool4. The section with a non-address name and the unrelated section add nothing.
TEST_F(RadiusPoolsTest, SectionsAndKeysBuildOneTableInFileOrder) {
  const uint32_t n = Build(
      "[TOLVA]\r\nEnableRadius=Yes\r\n"
      "[RadiusNASIP-10.0.0.1]\r\nAddressPool1=192.168.1.10-12\r\nAddressPool2=10.0.0.250-5\r\n"
      "AddressPool3=192.168.1.20\r\nAddressPool5=192.168.1.99\r\n"
      "[radiusnasip-10.0.0.2]\r\nAddressPool1=10.2.0.1\r\n"
      "[RadiusNASIP-not-an-address]\r\nAddressPool1=10.3.0.1\r\n"
      "[Other]\r\nAddressPool1=10.4.0.1\r\n");
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(Addresses(), (std::vector<std::string>{"192.168.1.10", "192.168.1.11", "192.168.1.12", "192.168.1.20",
                                                   "10.2.0.1"}));
  EXPECT_EQ(CountDebug("NAS IP = 10.0.0.1, Available IP = 192.168.1.11"), 1u);
  EXPECT_EQ(CountDebug("NAS IP = 10.0.0.2, Available IP = 10.2.0.1"), 1u);
  // Each NAS draws only from its own section.
  EXPECT_EQ(Alloc("10.0.0.2", 0, "a"), "10.2.0.1");
  EXPECT_EQ(Alloc("10.0.0.2", 0, "b"), "");
  EXPECT_EQ(CountDebug("Radius:  No IP Address to allocate for NAS 10.0.0.2, port 0"), 1u);
  EXPECT_EQ(Alloc("10.0.0.9", 5, "c"), "");
}

TEST_F(RadiusPoolsTest, WithoutPoolsNothingIsAllocatedOrLogged) {
  Build("[TOLVA]\r\n");
  EXPECT_EQ(Alloc("10.0.0.1", 0, "a"), "");
  EXPECT_EQ(RadiusReleasePoolAddress("10.0.0.1", 0, "10.0.0.5"), 0);
  EXPECT_EQ(CountDebug("Radius:  No IP Address to allocate for NAS 10.0.0.1, port 0"), 0u);
}

TEST_F(RadiusPoolsTest, HolderGetsItsAddressBackAfterAStopAndANewOneWhileHeld) {
  Build("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=192.168.1.10-12\r\n");
  EXPECT_EQ(Alloc("10.0.0.1", 0, "4917001"), "192.168.1.10");
  EXPECT_EQ(CountDebug("Radius:  Allocated IP Address 192.168.1.10 for NAS 10.0.0.1, port 0"), 1u);
  // A second request while the address is held: released, next free one.
  EXPECT_EQ(Alloc("10.0.0.1", 0, "4917001"), "192.168.1.11");
  EXPECT_EQ(CountDebug("Radius:  Deallocated IP Address 192.168.1.10 for NAS 10.0.0.1, port -1"), 1u);
  // The holder is matched without regard to case; a stop keeps it.
  EXPECT_EQ(RadiusReleasePoolAddress("10.0.0.1", 0, "192.168.1.11"), 1);
  SetNow(kStart + 1);
  EXPECT_EQ(Alloc("10.0.0.1", 3, "4917001"), "192.168.1.11");
  const auto entries = RadiusPoolSnapshot();
  EXPECT_EQ(entries[1].state, 3u);
  EXPECT_EQ(entries[1].allocation_time, kStart + 1);
  EXPECT_EQ(entries[1].release_time, 0u);
  EXPECT_STREQ(entries[1].holder, "4917001");
  EXPECT_EQ(entries[0].state, kPoolStateReleased);
  EXPECT_STREQ(entries[0].holder, "");
}

// A released address goes first to free addresses, and another holder gets it only when more than
// 10 s have passed: at +10 s it is refused, at +11 s it is granted.
TEST_F(RadiusPoolsTest, ReleasedAddressWaitsTenSecondsForAnotherHolder) {
  Build("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=10.5.0.1-2\r\n");
  EXPECT_EQ(Alloc("10.0.0.1", 0, "A"), "10.5.0.1");
  ASSERT_EQ(RadiusReleasePoolAddress("10.0.0.1", 0, "10.5.0.1"), 1);
  SetNow(kStart + 5);
  EXPECT_EQ(Alloc("10.0.0.1", 0, "B"), "10.5.0.2");  // a free one first
  SetNow(kStart + 10);
  EXPECT_EQ(Alloc("10.0.0.1", 0, "C"), "");  // 10 s are not more than 10 s
  SetNow(kStart + 11);
  EXPECT_EQ(Alloc("10.0.0.1", 0, "C"), "10.5.0.1");
  EXPECT_STREQ(RadiusPoolSnapshot()[0].holder, "C");
}

// With the timeout at 0, a held address is never taken over. With 3600, A's address, held for 3601
// s, goes to C, but B's address, held for 1801 s, is not given to D.
TEST_F(RadiusPoolsTest, AllocationTimeoutLetsAnotherHolderTakeOver) {
  Build("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=10.6.0.1-2\r\n");
  EXPECT_EQ(Alloc("10.0.0.1", 0, "A"), "10.6.0.1");
  SetNow(kStart + 1800);
  EXPECT_EQ(Alloc("10.0.0.1", 0, "B"), "10.6.0.2");
  SetNow(kStart + 3601);
  EXPECT_EQ(Alloc("10.0.0.1", 0, "C"), "");  // RadiusIPAllocTimeout 0: off
  SetPoolSettings(false, 3600);
  EXPECT_EQ(Alloc("10.0.0.1", 0, "C"), "10.6.0.1");  // held more than an hour
  EXPECT_EQ(Alloc("10.0.0.1", 0, "D"), "");           // B's is half an hour old
  EXPECT_STREQ(RadiusPoolSnapshot()[0].holder, "C");
}

TEST_F(RadiusPoolsTest, NasPortIdentifiesTheHolderWithRadiusUseNasPort) {
  Build("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=10.7.0.1-3\r\n");
  SetPoolSettings(true, 0);
  EXPECT_EQ(Alloc("10.0.0.1", 7, nullptr), "10.7.0.1");
  EXPECT_EQ(Alloc("10.0.0.1", 7, ""), "10.7.0.1");  // the port's address again
  EXPECT_EQ(Alloc("10.0.0.1", 8, nullptr), "10.7.0.2");
  // A stop for port 7 releases its address although the framed one differs.
  EXPECT_EQ(RadiusReleasePoolAddress("10.0.0.1", 7, "10.7.0.3"), 1);
  const auto entries = RadiusPoolSnapshot();
  EXPECT_EQ(entries[0].state, kPoolStateReleased);
  EXPECT_EQ(entries[1].state, 8u);
  EXPECT_EQ(entries[2].state, kPoolStateReleased);  // the framed address itself
  EXPECT_EQ(CountDebug("Radius:  Deallocated IP Address 10.7.0.1 for NAS 10.0.0.1, port 7"), 1u);
  // Without the switch the port is not looked at.
  SetPoolSettings(false, 0);
  EXPECT_EQ(RadiusReleasePoolAddress("10.0.0.1", 8, "10.9.9.9"), 0);
}

// Ports 0xFFFFFFFE and 0xFFFFFFFF are stored as kPoolStateHeldNoPort. Such entries stay held, so C
// finds nothing free, and a stop for them can only match by address.
TEST_F(RadiusPoolsTest, PortsThatLookLikeEntryStatesCountAsNoPort) {
  Build("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=10.8.0.1-2\r\n");
  SetPoolSettings(true, 0);
  EXPECT_EQ(Alloc("10.0.0.1", 0xFFFFFFFEu, "A"), "10.8.0.1");
  EXPECT_EQ(RadiusPoolSnapshot()[0].state, kPoolStateHeldNoPort);
  // Held, not released: nobody else gets it, not even at once.
  EXPECT_EQ(Alloc("10.0.0.1", 0xFFFFFFFFu, "B"), "10.8.0.2");
  EXPECT_EQ(Alloc("10.0.0.1", 0, "C"), "");
  // A stop naming such a port releases by address only.
  EXPECT_EQ(RadiusReleasePoolAddress("10.0.0.1", 0xFFFFFFFFu, "10.9.9.9"), 0);
}

TEST_F(RadiusPoolsTest, LongHoldersAreKeptAndMatchedCutTo24Characters) {
  Build("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=10.9.0.1-2\r\n");
  const char* holder = "49170123456789012345678901234567";
  EXPECT_EQ(Alloc("10.0.0.1", 0, holder), "10.9.0.1");
  EXPECT_STREQ(RadiusPoolSnapshot()[0].holder, "491701234567890123456789");
  ASSERT_EQ(RadiusReleasePoolAddress("10.0.0.1", 0, "10.9.0.1"), 1);
  EXPECT_EQ(Alloc("10.0.0.1", 0, holder), "10.9.0.1");
}

}  // namespace
