// Subscriber directory: adding, updating and removing records with the RADIUS
// user count and the debug lines, the update rules per field, field caps,
// addresses that share a bucket, address texts that do not parse, lookups
// (found, unknown, fake MSISDN, WDP-only, NoRadius) and concurrent readers and
// writers on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/stats.h"
#include "identity_test_env.h"

namespace {

class SubscriberDirectoryTest : public IdentityEnvTest {
 protected:
  static uint32_t RadiusUsers() { return StatsWord(RadiusActiveUsers).load(); }

  // Fails the test if the address has no record; otherwise returns the copied fields.
  static SubscriberInfo Stored(const char* address) {
    SubscriberInfo info;
    EXPECT_EQ(RadiusCopySubscriber(Addr(address), info), 1) << address;
    return info;
  }
};

// An add creates a record and counts a user. An add on a known address updates the record and
// counts nothing. A remove uncounts the user, and a second remove only logs "not found".
TEST_F(SubscriberDirectoryTest, AddUpdateRemoveCountRadiusUsersAndLog) {
  const uint32_t users = RadiusUsers();
  // The arguments after the address are MSISDN, user name, MCC-MNC, SGSN address, RAT type, IMSI
  // and HHE text.
  RadiusAddSession("10.1.2.3", "4917000001", "alice", "26201", "10.9.9.9", "1", "262011234567890", "X-A: 1");
  EXPECT_EQ(RadiusUsers(), users + 1);
  RadiusAddSession("10.1.2.3", "4917000002", "alice", nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(RadiusUsers(), users + 1) << "an update is no new user";
  EXPECT_EQ(Stored("10.1.2.3").MSISDN, "4917000002");

  RadiusRemoveSession("10.1.2.3");
  EXPECT_EQ(RadiusUsers(), users);
  SubscriberInfo info;
  EXPECT_EQ(RadiusCopySubscriber(Addr("10.1.2.3"), info), 0);

  RadiusRemoveSession("10.1.2.3");
  EXPECT_EQ(RadiusUsers(), users) << "removing an unknown address changes no count";

  // An update logs the same line as an add, with the new number.
  EXPECT_EQ(DebugTexts(), (std::vector<std::string>{
                              "Radius:  IP Address 10.1.2.3 = Phone Number 4917000001 (alice)",
                              "Radius:  IP Address 10.1.2.3 = Phone Number 4917000002 (alice)",
                              "Radius:  IP Address 10.1.2.3 removed",
                              "Radius:  IP Address 10.1.2.3 not found",
                          }));
}

TEST_F(SubscriberDirectoryTest, UpdateRulesPerField) {
  struct Update {
    const char* msisdn;
    const char* user;
    const char* mcc_mnc;
    const char* imsi;
    const char* hhe;
  };
  struct Case {
    const char* name;
    Update update;
    // Aggregate order: MSISDN, user name, MCC-MNC, SGSN address, RAT type, IMSI, HHE text.
    SubscriberInfo expected;
  };
  // Stored before each case: MSISDN "4917A", user "alice", MCC-MNC "26201",
  // SGSN address "10.9.9.9", RAT type "1", IMSI "2620100", HHE "X-A: 1".
  const Case cases[] = {
      {"MSISDN differing only in case keeps the first spelling",
       {"4917a", "alice", nullptr, nullptr, nullptr},
       {"4917A", "alice", "26201", "10.9.9.9", "1", "2620100", "X-A: 1"}},
      {"an empty MSISDN empties the stored one",
       {"", "alice", nullptr, nullptr, nullptr},
       {"", "alice", "26201", "10.9.9.9", "1", "2620100", "X-A: 1"}},
      {"a different user name replaces, an empty one too",
       {"4917A", "", nullptr, nullptr, nullptr},
       {"4917A", "", "26201", "10.9.9.9", "1", "2620100", "X-A: 1"}},
      {"empty 3GPP values and HHE keep the stored ones",
       {"4917A", "alice", "", "", ""},
       {"4917A", "alice", "26201", "10.9.9.9", "1", "2620100", "X-A: 1"}},
      {"new 3GPP values and HHE replace",
       {"4917A", "alice", "26202", "2620199", "X-B: 2"},
       {"4917A", "alice", "26202", "10.9.9.9", "1", "2620199", "X-B: 2"}},
      {"HHE differing only in case is kept",
       {"4917A", "alice", nullptr, nullptr, "x-a: 1"},
       {"4917A", "alice", "26201", "10.9.9.9", "1", "2620100", "X-A: 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is reset, so every case updates the same freshly added record.
    RadiusInitSessionTable();
    RadiusAddSession("10.0.0.7", "4917A", "alice", "26201", "10.9.9.9", "1", "2620100", "X-A: 1");
    {
      // CustomHHE is set directly under the bucket lock to check that an update keeps it.
      RadiusSessionBucketLock lock(Addr("10.0.0.7"));
      lock.Find(Addr("10.0.0.7"))->CustomHHE = "example.com=abc";
    }
    // SGSN address and RAT type are passed as null in every case; both keep their stored values,
    // so a null argument leaves a field unchanged.
    RadiusAddSession("10.0.0.7", c.update.msisdn, c.update.user, c.update.mcc_mnc, nullptr, nullptr, c.update.imsi,
                     c.update.hhe);
    const SubscriberInfo got = Stored("10.0.0.7");
    EXPECT_EQ(got.MSISDN, c.expected.MSISDN);
    EXPECT_EQ(got.UserName, c.expected.UserName);
    EXPECT_EQ(got.SgsnMccMnc, c.expected.SgsnMccMnc);
    EXPECT_EQ(got.SgsnAddress, c.expected.SgsnAddress);
    EXPECT_EQ(got.RatType, c.expected.RatType);
    EXPECT_EQ(got.Imsi, c.expected.Imsi);
    EXPECT_EQ(got.HHEText, c.expected.HHEText);
    RadiusSessionBucketLock lock(Addr("10.0.0.7"));
    EXPECT_EQ(lock.Find(Addr("10.0.0.7"))->CustomHHE, "example.com=abc") << "the custom cache is left alone";
  }
}

TEST_F(SubscriberDirectoryTest, ValuesAreCutToTheirFields) {
  const std::string long_text(2000, '7');
  RadiusAddSession("10.0.0.8", long_text.c_str(), long_text.c_str(), long_text.c_str(), long_text.c_str(),
                   long_text.c_str(), long_text.c_str(), long_text.c_str());
  SubscriberInfo info;
  // This lookup takes the address as text and parses it, unlike RadiusCopySubscriber, which takes
  // a parsed address.
  ASSERT_EQ(RadiusGetSubscriberInfo("10.0.0.8", info), 1);
  // The copy is capped per field: 49 characters for MSISDN and user name, 19 for MCC-MNC, SGSN
  // address and IMSI, 9 for RAT type and 1023 for HHE.
  EXPECT_EQ(info.MSISDN.size(), 49u);
  EXPECT_EQ(info.UserName.size(), 49u);
  EXPECT_EQ(info.SgsnMccMnc.size(), 19u);
  EXPECT_EQ(info.SgsnAddress.size(), 19u);
  EXPECT_EQ(info.Imsi.size(), 19u);
  EXPECT_EQ(info.RatType.size(), 9u);
  EXPECT_EQ(info.HHEText.size(), 1023u);
  RadiusSessionBucketLock lock(Addr("10.0.0.8"));
  EXPECT_EQ(lock.Find(Addr("10.0.0.8"))->HHEText.size(), 2000u) << "the stored HHE text is whole";
}

TEST_F(SubscriberDirectoryTest, AddressesSharingABucketKeepTheirOwnRecords) {
  // The bucket is the sum of the four address bytes: 10+0+0+1 and 1+0+0+10 both give 11.
  ASSERT_EQ(RadiusSessionBucket(Addr("10.0.0.1")), RadiusSessionBucket(Addr("1.0.0.10")));
  EXPECT_EQ(RadiusSessionBucket(Addr("10.0.0.1")), 11u);
  RadiusAddSession("10.0.0.1", "111", "one", nullptr, nullptr, nullptr, nullptr, nullptr);
  RadiusAddSession("1.0.0.10", "222", "two", nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Stored("10.0.0.1").MSISDN, "111");
  EXPECT_EQ(Stored("1.0.0.10").MSISDN, "222");
  RadiusRemoveSession("10.0.0.1");
  SubscriberInfo info;
  EXPECT_EQ(RadiusCopySubscriber(Addr("10.0.0.1"), info), 0);
  EXPECT_EQ(Stored("1.0.0.10").UserName, "two");
}

// Thousands of addresses with one byte sum (one bucket, one lock): each keeps
// its own record through the index's growth, and removing most of them
// leaves the others.
TEST_F(SubscriberDirectoryTest, ManyAddressesInOneBucket) {
  // A default settings value has the debug log off; this keeps 5000 adds from writing 5000 lines.
  GatewaySettings quiet;
  PublishSettings(quiet);  // no debug log
  std::vector<std::string> addresses;
  for (int b = 0; b < 256 && addresses.size() < 5000; ++b)
    for (int c = 0; c < 256 && addresses.size() < 5000; ++c) {
      // b = 0, c = 2 gives d = (1 - 2) mod 256 = 255, and 10 + 0 + 2 + 255 = 267, which is 11 mod
      // 256.
      const int d = ((1 - b - c) % 256 + 256) % 256;  // 10 + b + c + d = 11 (mod 256)
      addresses.push_back("10." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d));
    }
  // The first 20 values of b give 20 × 256 = 5120 pairs, more than the 5000 needed.
  ASSERT_EQ(addresses.size(), 5000u);
  const uint32_t users = RadiusUsers();
  for (size_t i = 0; i < addresses.size(); ++i) {
    ASSERT_EQ(RadiusSessionBucket(Addr(addresses[i].c_str())), 11u) << addresses[i];
    RadiusAddSession(addresses[i].c_str(), std::to_string(i).c_str(), "u", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(RadiusSessionCount(), addresses.size());
  EXPECT_EQ(RadiusUsers(), users + addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Nine of every ten records are removed, keeping the indexes that are multiples of 10, which
    // leaves 500.
    if (i % 10) RadiusRemoveSession(addresses[i].c_str());
  }
  EXPECT_EQ(RadiusSessionCount(), addresses.size() / 10);
  SubscriberInfo info;
  for (size_t i = 0; i < addresses.size(); ++i)
    EXPECT_EQ(RadiusCopySubscriber(Addr(addresses[i].c_str()), info), i % 10 == 0 ? 1 : 0) << addresses[i];
  // Index 4990 is a multiple of 10, so it survives, with its index as MSISDN.
  EXPECT_EQ(Stored(addresses[4990].c_str()).MSISDN, "4990");
}

TEST_F(SubscriberDirectoryTest, AddressTextsThatDoNotParseStoreAndRemoveNothing) {
  RadiusAddSession("10.1.2.0", "keep", "me", nullptr, nullptr, nullptr, nullptr, nullptr);
  const uint32_t users = RadiusUsers();
  // Too few parts, a byte over 255, empty, a trailing space, hex, one plain integer and five
  // parts: none is accepted by add, remove or lookup.
  for (const char* text : {"10.1.2", "256.0.0.1", "", "10.1.2.0 ", "0x0a.1.2.0", "167838208", "10.1.2.0.5"}) {
    SCOPED_TRACE(text);
    RadiusAddSession(text, "999", "x", nullptr, nullptr, nullptr, nullptr, nullptr);
    RadiusRemoveSession(text);
    SubscriberInfo info;
    EXPECT_EQ(RadiusGetSubscriberInfo(text, info), 0);
  }
  // A null address is accepted and ignored by both add and remove.
  RadiusAddSession(nullptr, "999", "x", nullptr, nullptr, nullptr, nullptr, nullptr);
  RadiusRemoveSession(nullptr);
  EXPECT_EQ(RadiusUsers(), users);
  EXPECT_EQ(Stored("10.1.2.0").MSISDN, "keep");
  SubscriberInfo info;
  // The broadcast address has no record.
  EXPECT_EQ(RadiusCopySubscriber(Addr("255.255.255.255"), info), 0);
}

TEST_F(SubscriberDirectoryTest, LookupsFoundUnknownAndFake) {
  RadiusAddSession("10.0.0.2", "", "bob", nullptr, nullptr, nullptr, nullptr, nullptr);
  SubscriberInfo info;
  // A record is found by its address even when its MSISDN is empty.
  EXPECT_EQ(RadiusGetSubscriberInfo("10.0.0.2", info), 1) << "a record with an empty MSISDN is found";
  EXPECT_EQ(info.MSISDN, "");
  EXPECT_EQ(info.UserName, "bob");

  EXPECT_EQ(RadiusGetSubscriberInfo("10.0.0.3", info), 0);
  EXPECT_EQ(info.MSISDN, "");

  // The fake number is cut to 49 characters, like a stored MSISDN.
  SetFakeMSISDN(std::string(60, '5'));
  // Set beforehand to show that a not-found lookup clears the user name.
  info.UserName = "stale";
  EXPECT_EQ(RadiusGetSubscriberInfo("10.0.0.3", info), 0);
  EXPECT_EQ(info.MSISDN, std::string(49, '5'));
  EXPECT_EQ(info.UserName, "");
  EXPECT_EQ(RadiusGetSubscriberInfo("10.0.0.2", info), 1);
  EXPECT_EQ(info.MSISDN, "") << "the fake number is only for unknown clients";

  // The "Found" line puts the MSISDN before " - " and the user name after it, so an empty MSISDN
  // leaves two spaces.
  EXPECT_EQ(DebugTexts(), (std::vector<std::string>{
                              "Radius:  IP Address 10.0.0.2 = Phone Number  (bob)",
                              "Radius:  Found IP Address 10.0.0.2 :  - bob",
                              "Radius:  IP Address 10.0.0.3 not found",
                              "Radius:  IP Address 10.0.0.3 not found",
                              "Radius:  Found IP Address 10.0.0.2 :  - bob",
                          }));
}

TEST_F(SubscriberDirectoryTest, ProcessModes) {
  RadiusAddSession("10.0.0.4", "4917", "carol", "26201", nullptr, nullptr, nullptr, "X-A: 1");
  SetFakeMSISDN("000");
  ClearDebugLog();

  SetMode(/*wdp_only=*/1);
  SubscriberInfo info;
  // Set beforehand to show that a WDP-only lookup clears the fields.
  info.MSISDN = "left over";
  for (const char* address : {"10.0.0.4", "10.0.0.5"}) {
    // In WDP-only mode every lookup fails, known address or not, and the fake number is not used.
    EXPECT_EQ(RadiusGetSubscriberInfo(address, info), 0) << address;
    EXPECT_EQ(info.MSISDN, "");
    EXPECT_EQ(info.UserName, "");
    EXPECT_EQ(info.HHEText, "");
  }
  EXPECT_TRUE(DebugTexts().empty()) << "a WDP-only lookup writes no line";

  // A NoRadius instance asks the RADIUS instance instead of its own table;
  // no answer means not found, with the fake number.
  SetMode(/*wdp_only=*/0, /*no_radius=*/1);
  // No RADIUS instance answers here, so the known address is reported as not found and gets the
  // fake number.
  EXPECT_EQ(RadiusGetSubscriberInfo("10.0.0.4", info), 0);
  EXPECT_EQ(info.MSISDN, "000");
  EXPECT_EQ(CountDebug("Radius:  IP Address 10.0.0.4 not found"), 1u);
}

// Writers add and remove records of a few addresses with matching MSISDN and
// user name pairs while readers look them up: every copy must be one whole
// record, and the RADIUS user count must end equal to the records left.
TEST_F(SubscriberDirectoryTest, ConcurrentReadersAndWriters) {
  GatewaySettings quiet;
  PublishSettings(quiet);  // no debug log: keep the threads on the table
  const uint32_t users = RadiusUsers();
  // A few addresses that share bucket 11, and many more in buckets of their
  // own, so that the indexes grow and shrink while the readers look.
  std::vector<std::string> addresses = {"10.0.0.1", "1.0.0.10", "10.0.1.0", "192.168.0.1", "172.16.5.9"};
  // 200 further addresses spread over other buckets, so the indexes grow and shrink during the
  // run.
  for (int i = 0; i < 200; ++i) addresses.push_back("10.20." + std::to_string(i % 7) + "." + std::to_string(i));
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // Every seventh step removes a record; the other steps add one whose fields all end in the
    // same number, unique per writer and step.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        const std::string& a = addresses[(i + w) % addresses.size()];
        const std::string n = std::to_string(w * 100000 + i);
        if (i % 7 == 3) {
          RadiusRemoveSession(a.c_str());
        } else {
          RadiusAddSession(a.c_str(), ("m" + n).c_str(), ("u" + n).c_str(), ("c" + n).c_str(), nullptr, nullptr,
                           nullptr, ("h" + n).c_str());
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      SubscriberInfo info;
      for (int i = 0; i < 4000; ++i) {
        const std::string& a = addresses[(i + r) % addresses.size()];
        if (RadiusGetSubscriberInfo(a.c_str(), info) == 1) {
          // The leading "m" is dropped, leaving the number that every field of one whole update
          // shares.
          const std::string n = info.MSISDN.substr(1);
          // A user name or MCC-MNC carrying another number shows a copy made while an update was
          // half done.
          if (info.UserName != "u" + n || info.SgsnMccMnc != "c" + n) torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load()) << "a lookup saw parts of two different updates";
  uint32_t left = 0;
  for (const std::string& a : addresses) {
    SubscriberInfo info;
    // The copy returns 1 for each record still present and 0 otherwise, so the sum counts the
    // records.
    left += static_cast<uint32_t>(RadiusCopySubscriber(Addr(a.c_str()), info));
  }
  // The counter must match the records left, so racing adds and removes on one address never count
  // a user twice or drop one.
  EXPECT_EQ(RadiusUsers(), users + left);
}

}  // namespace
