// Client session table: use counts across alloc, find and release; keys by
// address and port; sessions filled in place or replaced when the MSISDN
// changes; stale marking by port and from the subscriber directory; refusal
// by the allowed-address list; the "CONNECT" access-log line; subscriber data
// asked again; fake numbers remembered; push flags; session ids; stored
// headers and the request access-log line; concurrent holders, stale marking
// and removal.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/stats.h"
#include "gateway/identity/session_threads.h"
#include "identity_test_env.h"

namespace {

// Fixture over IdentityEnvTest whose helpers turn host-order ports and addresses into session keys
// and read the stats word, the session table and the RADIUS directory directly, so each test can
// check both what the session layer returns and what it leaves in the logs.
class ClientSessionsTest : public IdentityEnvTest {
 protected:
  // Access-log file that CONNECT lines and request lines go to; tests read it back through Lines
  // and Exists.
  static constexpr const char* kAccess = "TOLVA-20310307.LOG";
  // Error-log file that gets an extra line only for a request logged with an error text, as
  // RequestAccessLogLine shows.
  static constexpr const char* kError = "ERROR-20310307.LOG";

  void SetUp() override {
    IdentityEnvTest::SetUp();
    // Pins the clock so that every log timestamp is the one bracketed time that the expected lines
    // spell out.
    SetClock(At(2031, 3, 7, 9, 5, 3, 0));
  }

  // Tests take this before an action and compare against it afterwards, so only the change made by
  // that action counts.
  static uint32_t ActiveSessions() { return StatsWord(ActiveUsers).load(); }
  // Sessions are keyed by the port in network order, so tests pass Port(9201) wherever a session
  // sees 9201; port 0 stays 0 either way.
  static uint16_t Port(uint16_t host_port) { return htons(host_port); }

  // A stale session is no longer found, so this tells live from stale; the handle is a temporary,
  // so the use it takes is given back at the end of the expression.
  static bool IsLive(uint32_t address, uint16_t port) { return static_cast<bool>(WSPFindSession(address, port)); }

  // Changes a directory record without the directory's own stale marking.
  static void SetStoredMSISDN(const char* address, const char* msisdn) {
    // Find is dereferenced unchecked, so the address must already have a record from
    // RadiusAddSession; writing through the lock skips RadiusAddSession's stale marking, leaving
    // the change for the next WSPAllocSessionHandle to notice.
    RadiusSessionBucketLock lock(Addr(address));
    lock.Find(Addr(address))->MSISDN = msisdn;
  }
};

// Traced counts: two allocs of one key give 2, a find gives 3, a move keeps 3, the moved handle's
// scope end gives 2, a release gives 1 and a reset gives 0.
TEST_F(ClientSessionsTest, UseCountsFollowAllocFindAndRelease) {
  const uint32_t a = Addr("10.0.0.1");
  WSPSessionHandle first = WSPAllocSessionHandle(a, 0);
  WSPSessionHandle second = WSPAllocSessionHandle(a, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->UseCount, 2u);
  {
    WSPSessionHandle found = WSPFindSession(a, 0);
    EXPECT_EQ(found.get(), first.get());
    EXPECT_EQ(first->UseCount, 3u);
    WSPSessionHandle moved = std::move(found);
    EXPECT_FALSE(found);
    EXPECT_EQ(first->UseCount, 3u) << "a move hands the use over";
  }
  EXPECT_EQ(first->UseCount, 2u) << "the moved handle released once";
  WSPSession* s = first.get();
  WSPReleaseSessionHandle(second);
  EXPECT_FALSE(second);
  WSPReleaseSessionHandle(second);  // an empty handle releases nothing
  EXPECT_EQ(s->UseCount, 1u);
  first.reset();
  EXPECT_EQ(s->UseCount, 0u);
  EXPECT_EQ(WSPFindSession(a, 0).get(), s) << "an unheld live session is still found";
}

TEST_F(ClientSessionsTest, ReleaseNeverGoesBelowZero) {
  // The handle from WSPAllocSessionHandle is a temporary released at the end of this line, so s
  // points at an unheld session with a use count of 0.
  WSPSession* s = WSPAllocSessionHandle(Addr("10.0.0.9"), 0).get();
  ASSERT_EQ(s->UseCount, 0u);
  EXPECT_DEBUG_DEATH(wsp_detail::ReleaseSession(s), "released more often than taken");
  EXPECT_EQ(s->UseCount, 0u);
}

TEST_F(ClientSessionsTest, LookupsMatchAddressAndPortExactly) {
  const uint32_t a = Addr("10.0.0.1");
  const uint32_t b = Addr("10.0.0.2");
  WSPSessionHandle held0 = WSPAllocSessionHandle(a, 0);
  WSPSessionHandle held9 = WSPAllocSessionHandle(a, Port(9201));
  ASSERT_NE(held0.get(), held9.get());
  struct Case {
    uint32_t address;
    uint16_t port;
    WSPSession* expected;
  };
  // Port 0 is a key of its own, not a wildcard: a lookup with an unknown port or another address
  // finds nothing, even when the address has a port-0 session.
  const Case cases[] = {
      {a, 0, held0.get()},
      {a, Port(9201), held9.get()},
      {a, Port(9202), nullptr},
      {b, 0, nullptr},
      {b, Port(9201), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ntohs(c.port));
    EXPECT_EQ(WSPFindSession(c.address, c.port).get(), c.expected);
  }
  EXPECT_EQ(held9->ClientAddress.sin_port, Port(9201)) << "the port is kept as given";
  EXPECT_EQ(held9->ClientAddress.sin_family, AF_INET);
}

TEST_F(ClientSessionsTest, NewSessionIsCountedAndLoggedOnce) {
  RadiusAddSession("10.0.0.1", "4917000001", "alice", nullptr, nullptr, nullptr, nullptr, nullptr);
  const uint32_t active = ActiveSessions();
  ClearDebugLog();
  WSPSessionHandle s = WSPAllocSessionHandle(Addr("10.0.0.1"), Port(9201));
  WSPSessionHandle again = WSPAllocSessionHandle(Addr("10.0.0.1"), Port(9201));
  EXPECT_EQ(ActiveSessions(), active + 1);
  EXPECT_EQ(Lines(kAccess),
            (std::vector<std::string>{"10.0.0.1 4917000001 [07/Mar/2031:09:05:03 +0000] \"CONNECT \" 200 0 \"\" \"\""}));
  // The debug line shows the port in host order (9201), although the key holds it in network
  // order.
  EXPECT_EQ(CountDebug("Add connection for 10.0.0.1:9201 -- " + std::to_string(active + 1) + " active users"), 1u);
  EXPECT_EQ(s->MSISDN, "4917000001");
  EXPECT_EQ(s->UserAccount, "alice");
  EXPECT_EQ(WSPGetRejectMessage(s.get(), nullptr), 0);
}

TEST_F(ClientSessionsTest, SessionFilledInPlaceOrReplacedAsTheMSISDNChanges) {
  const uint32_t a = Addr("10.0.0.1");
  // Unknown at first: a session with an empty MSISDN.
  WSPSession* empty = WSPAllocSessionHandle(a, 0).get();
  const uint32_t empty_id = empty->SessionId;
  EXPECT_EQ(empty->MSISDN, "");
  // A cookie kept while nobody was known for the address.
  empty->Cookies = std::make_unique<CookieEntry>();
  empty->Cookies->name = "sid";

  // The subscriber becomes known: the same session is filled, without the
  // cookies of whoever used the address before.
  RadiusAddSession("10.0.0.1", "111", "one", "26201", nullptr, nullptr, nullptr, "X-A: 1");
  WSPSessionHandle filled = WSPAllocSessionHandle(a, 0);
  EXPECT_EQ(filled.get(), empty);
  EXPECT_EQ(filled->SessionId, empty_id);
  EXPECT_EQ(filled->MSISDN, "111");
  EXPECT_EQ(filled->SgsnMccMnc, "26201");
  EXPECT_EQ(filled->HHEText, "X-A: 1");
  // Filling in place drops cookies gathered while the address had no known subscriber.
  EXPECT_EQ(filled->Cookies, nullptr);
  filled.reset();

  // A different number for the address: the old session goes stale and a new
  // one with a new id takes its key.
  SetStoredMSISDN("10.0.0.1", "abc");
  WSPSessionHandle replaced = WSPAllocSessionHandle(a, 0);
  EXPECT_NE(replaced.get(), empty);
  EXPECT_NE(replaced->SessionId, empty_id);
  EXPECT_EQ(replaced->MSISDN, "abc");
  EXPECT_EQ(empty->Stale, 1u);
  WSPSession* second = replaced.get();
  replaced.reset();

  // The same number in another case reuses the session unchanged.
  SetStoredMSISDN("10.0.0.1", "ABC");
  {
    // Changing the directory's user name shows that a reused session is not refreshed from the
    // record: UserAccount stays "one".
    RadiusSessionBucketLock lock(a);
    lock.Find(a)->UserName = "changed";
  }
  WSPSessionHandle reused = WSPAllocSessionHandle(a, 0);
  EXPECT_EQ(reused.get(), second);
  EXPECT_EQ(reused->UserAccount, "one") << "a reused session keeps its stored data";
  reused.reset();

  // RADIUS knows nothing any more: replaced by a session without a number.
  RadiusInitSessionTable();
  WSPSessionHandle unknown = WSPAllocSessionHandle(a, 0);
  EXPECT_NE(unknown.get(), second);
  EXPECT_EQ(unknown->MSISDN, "");
  EXPECT_EQ(second->Stale, 1u);
}

// Thousands of clients in one bucket (addresses and ports with one byte
// sum): each finds its own session, a port-0 marking reaches every port of
// its address only, and the bucket hands its sessions out for removal.
TEST_F(ClientSessionsTest, ManyClientsInOneBucket) {
  GatewaySettings quiet;
  PublishSettings(quiet);  // no debug log
  struct Key {
    uint32_t address;
    uint16_t port;
  };
  std::vector<Key> clients;
  // The last byte of each address stays below 250; each address yields two clients, so 1500
  // addresses fill the 3000.
  for (uint32_t i = 0; clients.size() < 3000; ++i) {
    const uint32_t address = Addr(("10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str());
    for (uint16_t high : {0, 1}) {
      const uint32_t sum = WSPAddressHash(address, 0) + high;
      // The second byte makes up the difference to a hash of 99: with a port-0 hash of 40 and high
      // 1, sum is 41 and (611 - 41) % 256 = 58, so port = 1 | 58 << 8; the assert checks the
      // result for every client.
      const uint16_t port = static_cast<uint16_t>(high | ((99 + 512 - sum) % 256) << 8);  // bytes high, low
      ASSERT_EQ(WSPAddressHash(address, port), 99u);
      clients.push_back({address, port});
    }
  }
  // The handle lives only for one loop turn, so all 3000 sessions end up in the table unheld.
  for (const Key& k : clients) WSPSessionHandle h = WSPAllocSessionHandle(k.address, k.port);
  for (const Key& k : clients) {
    WSPSessionHandle h = WSPFindSession(k.address, k.port);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ClientAddress.sin_addr.s_addr, k.address);
    EXPECT_EQ(h->ClientAddress.sin_port, k.port);
  }
  WSPMarkSessionsStale(clients[10].address, 0);  // both ports of that address
  // Clients are pushed in pairs per address, so indexes 10 and 11 share one address, while 9 and
  // 12 belong to the addresses on either side.
  EXPECT_FALSE(IsLive(clients[10].address, clients[10].port));
  EXPECT_FALSE(IsLive(clients[11].address, clients[11].port));
  EXPECT_TRUE(IsLive(clients[12].address, clients[12].port));
  EXPECT_TRUE(IsLive(clients[9].address, clients[9].port));

  // The inactivity thread's way out of the table.
  std::vector<std::unique_ptr<WSPSession>> removed;
  {
    // Every client hashes to 99, so this one bucket lock sees all 3000 sessions.
    WSPSessionBucketLock lock(99);
    const std::vector<WSPSession*> sessions = lock.Sessions();
    EXPECT_EQ(sessions.size(), clients.size());
    for (WSPSession* s : sessions)
      if (s->Stale) removed.push_back(lock.Unlink(s));
    EXPECT_EQ(lock.Sessions().size(), clients.size() - 2);
  }
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_TRUE(IsLive(clients[12].address, clients[12].port));
}

TEST_F(ClientSessionsTest, MarkStaleByPort) {
  const uint32_t a = Addr("10.0.0.1");
  const uint32_t b = Addr("10.0.0.2");
  struct Case {
    const char* name;
    uint32_t address;
    uint16_t port;
    bool live0, live9201, live9202, other;
  };
  const Case cases[] = {
      {"port 0 reaches every port of the address", a, 0, false, false, false, true},
      {"a port reaches only that port", a, Port(9201), true, false, true, true},
      {"another address is untouched", b, 0, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is reset per case so that one case's stale marks do not carry into the next; the
    // allocs below hold nothing, since their handles are temporaries.
    WSPInitSessionTable();
    for (uint16_t p : {uint16_t{0}, Port(9201), Port(9202)}) WSPAllocSessionHandle(a, p);
    WSPAllocSessionHandle(b, 0);
    WSPMarkSessionsStale(c.address, c.port);
    EXPECT_EQ(IsLive(a, 0), c.live0);
    EXPECT_EQ(IsLive(a, Port(9201)), c.live9201);
    EXPECT_EQ(IsLive(a, Port(9202)), c.live9202);
    EXPECT_EQ(IsLive(b, 0), c.other);
  }
}

TEST_F(ClientSessionsTest, DirectoryChangesMarkTheAddressesSessionsStale) {
  const uint32_t a = Addr("10.0.0.1");
  struct Case {
    const char* name;
    void (*change)();
    bool stays_live;
  };
  const Case cases[] = {
      {"a new record", [] { RadiusAddSession("10.0.0.1", "111", "one", 0, 0, 0, 0, 0); }, true},
      {"a changed MSISDN",
       [] {
         RadiusAddSession("10.0.0.1", "111", "one", 0, 0, 0, 0, 0);
         RadiusAddSession("10.0.0.1", "222", "one", 0, 0, 0, 0, 0);
       },
       false},
      {"an MSISDN differing only in case",
       [] {
         RadiusAddSession("10.0.0.1", "abc", "one", 0, 0, 0, 0, 0);
         RadiusAddSession("10.0.0.1", "ABC", "one", 0, 0, 0, 0, 0);
       },
       true},
      {"an empty MSISDN in an update",
       [] {
         RadiusAddSession("10.0.0.1", "111", "one", 0, 0, 0, 0, 0);
         RadiusAddSession("10.0.0.1", "", "one", 0, 0, 0, 0, 0);
       },
       false},
      {"a removal",
       [] {
         RadiusAddSession("10.0.0.1", "111", "one", 0, 0, 0, 0, 0);
         RadiusRemoveSession("10.0.0.1");
       },
       false},
      {"a removal of an unknown address", [] { RadiusRemoveSession("10.0.0.1"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables start empty in each case so that only this case's change acts on the two
    // sessions.
    RadiusInitSessionTable();
    WSPInitSessionTable();
    WSPAllocSessionHandle(a, 0);
    WSPAllocSessionHandle(a, Port(9201));
    c.change();
    EXPECT_EQ(IsLive(a, 0), c.stays_live);
    EXPECT_EQ(IsLive(a, Port(9201)), c.stays_live);
  }
}

TEST_F(ClientSessionsTest, AllowedAddressListRefusesNewSessions) {
  WSPSetAllowedIPAddressTable({{Addr("192.168.1.0"), Addr("255.255.255.0")}, {Addr("10.1.1.1"), Addr("255.255.255.255")}});
  struct Case {
    const char* address;
    bool allowed;
  };
  for (const Case& c : {Case{"192.168.1.77", true}, Case{"10.1.1.1", true}, Case{"10.1.1.2", false},
                        Case{"192.168.2.1", false}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(CheckAllowedIPAddress(Addr(c.address)), c.allowed ? 1 : 0);
  }

  const uint32_t active = ActiveSessions();
  // A refused client still gets a session, flagged Rejected; it is neither counted as active nor
  // given a CONNECT line, and the reason is kept as its reject message.
  WSPSessionHandle refused = WSPAllocSessionHandle(Addr("10.1.1.2"), 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Rejected, 1u);
  char message[kWSPMessageSize];
  EXPECT_EQ(WSPGetRejectMessage(refused.get(), message), 1);
  EXPECT_STREQ(message, "Error: Connection not allowed from IP Address:  10.1.1.2.");
  EXPECT_EQ(CountDebug("Error: Connection not allowed from IP Address:  10.1.1.2."), 1u);
  EXPECT_EQ(ActiveSessions(), active);
  EXPECT_FALSE(Exists(kAccess)) << "a refused session gets no CONNECT line";

  WSPSetAllowedIPAddressTable({});
  // With no entries at all, every address passes.
  EXPECT_EQ(CheckAllowedIPAddress(Addr("10.1.1.2")), 1) << "an empty list allows everyone";
}

TEST_F(ClientSessionsTest, GetSubscriberInfoAsksAgainOnlyWhileNothingIsKnown) {
  SubscriberInfo info;
  info.MSISDN = "left over";
  // A null session answers 0 and clears whatever the SubscriberInfo held before.
  EXPECT_EQ(WSPGetSubscriberInfo(nullptr, info), 0);
  EXPECT_EQ(info.MSISDN, "");

  WSPSessionHandle s = WSPAllocSessionHandle(Addr("10.0.0.1"), 0);
  s->Cookies = std::make_unique<CookieEntry>();  // gathered while nobody was known
  s->Cookies->name = "sid";
  // The address is still unknown, so the answer is 0 and nothing about the session changes.
  EXPECT_EQ(WSPGetSubscriberInfo(s.get(), info), 0);
  EXPECT_NE(s->Cookies, nullptr) << "still nobody known: the session keeps its cookies";
  RadiusAddSession("10.0.0.1", "111", "one", "26201", "10.9.9.9", "1", "2620100", "X-A: 1");
  // Now the directory knows the address: the answer is 1, the data is copied into both info and
  // the session, and cookies from the unknown period are dropped.
  EXPECT_EQ(WSPGetSubscriberInfo(s.get(), info), 1);
  EXPECT_EQ(s->Cookies, nullptr) << "the subscriber now known starts without them";
  EXPECT_EQ(info.MSISDN, "111");
  EXPECT_EQ(info.UserName, "one");
  EXPECT_EQ(info.SgsnMccMnc, "26201");
  EXPECT_EQ(info.SgsnAddress, "10.9.9.9");
  EXPECT_EQ(info.RatType, "1");
  EXPECT_EQ(info.Imsi, "2620100");
  EXPECT_EQ(info.HHEText, "X-A: 1");
  EXPECT_EQ(s->MSISDN, "111") << "the answer is stored in the session";
  s->Cookies = std::make_unique<CookieEntry>();  // the subscriber's own
  // Once the subscriber is known, asking again neither refetches nor drops cookies.
  EXPECT_EQ(WSPGetSubscriberInfo(s.get(), info), 1);
  EXPECT_NE(s->Cookies, nullptr) << "a known subscriber keeps its cookies";

  // A session with an account but no number does not ask again.
  WSPSessionHandle t = WSPAllocSessionHandle(Addr("10.0.0.2"), 0);
  WSPSetUserAccount(t.get(), std::string(60, 'u').c_str());
  RadiusAddSession("10.0.0.2", "222", "two", nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(WSPGetSubscriberInfo(t.get(), info), 1);
  EXPECT_EQ(info.MSISDN, "");
  EXPECT_EQ(info.UserName, std::string(49, 'u'));
}

TEST_F(ClientSessionsTest, AFakeNumberIsRemembered) {
  // Clients the directory does not know get this number instead of an empty MSISDN, and
  // WSPIsFakeMSISDN tells such sessions apart.
  SetFakeMSISDN("000000");
  RadiusAddSession("10.0.0.1", "111", "one", nullptr, nullptr, nullptr, nullptr, nullptr);
  WSPSessionHandle unknown = WSPAllocSessionHandle(Addr("10.0.0.2"), 0);
  WSPSessionHandle known = WSPAllocSessionHandle(Addr("10.0.0.1"), 0);
  EXPECT_EQ(unknown->MSISDN, "000000");
  EXPECT_EQ(WSPIsFakeMSISDN(unknown.get()), 1);
  EXPECT_EQ(WSPIsFakeMSISDN(known.get()), 0);
  EXPECT_EQ(WSPIsFakeMSISDN(nullptr), 0);
  unknown.reset();

  // The subscriber becomes known: the fake-number session is replaced.
  RadiusAddSession("10.0.0.2", "222", "two", nullptr, nullptr, nullptr, nullptr, nullptr);
  WSPSessionHandle real = WSPAllocSessionHandle(Addr("10.0.0.2"), 0);
  EXPECT_EQ(real->MSISDN, "222");
  EXPECT_EQ(WSPIsFakeMSISDN(real.get()), 0);
}

// Begin answers 1 only when no push is running on the session; End clears the flag, and a second
// End leaves it at 0.
TEST_F(ClientSessionsTest, PushFlag) {
  WSPSessionHandle s = WSPAllocSessionHandle(Addr("10.0.0.1"), Port(9201));
  EXPECT_EQ(WSPBeginPush(s.get()), 1);
  EXPECT_EQ(WSPBeginPush(s.get()), 0);
  WSPEndPush(s.get());
  EXPECT_EQ(WSPBeginPush(s.get()), 1);
  WSPEndPush(s.get());
  WSPEndPush(s.get());
  EXPECT_EQ(s->PushInProgress, 0u);
}

TEST_F(ClientSessionsTest, SessionIdsFollowTheGeneratorAndStayDistinctAcrossThreads) {
  uint32_t previous = WSPNewSessionId();
  for (int i = 0; i < 5; ++i) {
    const uint32_t id = WSPNewSessionId();
    // Each id follows the previous one by this step in uint32 arithmetic, so the result wraps
    // modulo 2^32.
    EXPECT_EQ(id, previous * 1345u + 9876543u);
    previous = id;
  }
  std::vector<std::vector<uint32_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& list : ids)
    threads.emplace_back([&list] {
      for (int i = 0; i < 5000; ++i) list.push_back(WSPNewSessionId());
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  // 4 threads × 5000 ids must give 20000 distinct values, so no two callers were handed the same
  // step of the generator.
  EXPECT_EQ(distinct.size(), 20000u);
}

TEST_F(ClientSessionsTest, StoredHeadersAndMessages) {
  WSPSessionHandle s = WSPAllocSessionHandle(Addr("10.0.0.1"), Port(9201));
  char out[16];
  WSPSetAccept(s.get(), "text/vnd.wap.wml, image/gif");
  WSPGetAccept(s.get(), out, sizeof out);
  // Getters copy at most size - 1 characters and terminate, so the 16-byte buffer holds 15.
  EXPECT_STREQ(out, "text/vnd.wap.wm") << "cut to size - 1";
  WSPSetAccept(s.get(), nullptr);
  WSPGetAccept(s.get(), out, sizeof out);
  EXPECT_STREQ(out, "");
  WSPSetUserAgent(s.get(), "User-Agent: Nokia");
  WSPGetUserAgent(s.get(), out, sizeof out);
  EXPECT_STREQ(out, "User-Agent: Nok");
  // No profile was ever set, so it reads back empty.
  WSPGetProfile(s.get(), out, sizeof out);
  EXPECT_STREQ(out, "");

  WSPSetEncodingVersion(s.get(), 0x13);
  WSPSetMaxMessageSize(s.get(), 1400);
  EXPECT_EQ(WSPGetEncodingVersion(s.get()), 0x13);
  EXPECT_EQ(WSPGetMaxMessageSize(s.get()), 1400u);
  EXPECT_EQ(WSPGetSessionId(s.get()), s->SessionId);
  EXPECT_EQ(WSPGetSessionId(nullptr), 0u);

  char message[kWSPMessageSize];
  EXPECT_EQ(WSPGetRejectMessage(s.get(), message), 0);
  EXPECT_STREQ(message, "");
  WSPSetRejectMessage(s.get(), std::string(100, 'e').c_str());
  EXPECT_EQ(WSPGetRejectMessage(s.get(), message), 1);
  // A reject message of 100 characters is kept as 79; setting one makes the getter answer 1.
  EXPECT_EQ(std::string(message), std::string(79, 'e'));
}

TEST_F(ClientSessionsTest, RequestAccessLogLine) {
  WSPSessionHandle s = WSPAllocSessionHandle(Addr("10.0.0.1"), Port(9201));
  // The logged agent is the text after the colon with leading blanks skipped, as the first
  // expected line shows.
  WSPSetUserAgent(s.get(), "User-Agent:   Nokia 6310");
  ResetLogsForTest();
  // Logs are reset and the file removed so that only the three lines below are found.
  std::filesystem::remove(Path(kAccess));
  // No account is set yet, so the user field is "-".
  WSPWriteAccessLog(s.get(), "GET", "http://a.b/", 200, 12, "", "", nullptr);
  WSPSetUserAccount(s.get(), "bob");
  // A given agent replaces the stored one in the line, and the error text adds one line to the
  // error log.
  WSPWriteAccessLog(s.get(), "GET", "http://a.b/x", 404, 0, "", "Given/1.0", "Error:  not found");
  // A stored agent without a colon logs as an empty agent.
  WSPSetUserAgent(s.get(), "NoColon");
  WSPWriteAccessLog(s.get(), "GET", "http://a.b/y", 200, 1, "", nullptr, nullptr);
  EXPECT_EQ(Lines(kAccess), (std::vector<std::string>{
                                "10.0.0.1 - [07/Mar/2031:09:05:03 +0000] \"GET http://a.b/\" 200 12 \"\" \"Nokia 6310\"",
                                "10.0.0.1 bob [07/Mar/2031:09:05:03 +0000] \"GET http://a.b/x\" 404 0 \"\" \"Given/1.0\"",
                                "10.0.0.1 bob [07/Mar/2031:09:05:03 +0000] \"GET http://a.b/y\" 200 1 \"\" \"\"",
                            }));
  EXPECT_EQ(Lines(kError), (std::vector<std::string>{"10.0.0.1 bob [07/Mar/2031:09:05:03 +0000] \"GET http://a.b/x\" "
                                                     "\"Given/1.0\" \"Error:  not found\""}));
}

// Holders on several threads take and release sessions of a few keys while
// the directory changes the subscriber and marks the sessions stale: every
// use is given back, whatever session each holder ended up with.
// Holders take and find sessions while the directory marks them stale and
// the inactivity pass takes the stale, unheld ones out of their buckets.
TEST_F(ClientSessionsTest, ConcurrentHoldersStaleMarkingAndRemoval) {
  PublishSettings(GatewaySettings{});  // no debug log: keep the threads on the tables
  const std::vector<uint32_t> addresses = {Addr("10.0.0.1"), Addr("1.0.0.10"), Addr("10.0.1.0")};
  std::atomic<bool> running{true};
  std::thread radius([&] {
    for (int i = 0; running; ++i) {
      const std::string msisdn = std::to_string(i % 3);
      RadiusAddSession("10.0.0.1", msisdn.c_str(), "u", nullptr, nullptr, nullptr, nullptr, nullptr);
      if (i % 5 == 0) RadiusRemoveSession("1.0.0.10");
      if (i % 5 == 1) RadiusAddSession("1.0.0.10", "9", "v", nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  // Runs the inactivity pass without pause against the real tick clock, so stale, unheld sessions
  // are unlinked while the holders work.
  std::thread sweeper([&] {
    while (running) WSPInactivityPass([] { return plat::TickMs(); });
  });
  std::vector<std::thread> holders;
  for (int h = 0; h < 4; ++h) {
    holders.emplace_back([&, h] {
      SubscriberInfo info;
      for (int i = 0; i < 1500; ++i) {
        const uint32_t a = addresses[(i + h) % addresses.size()];
        // Odd rounds use a port of this holder's own, even rounds port 0, so the holders share
        // some keys.
        const uint16_t port = (i % 2) ? Port(static_cast<uint16_t>(9200 + h)) : 0;
        // Both handles are given back at the end of each round, whether they point at the same
        // session or at a replacement.
        WSPSessionHandle s = WSPAllocSessionHandle(a, port);
        WSPSessionHandle f = WSPFindSession(a, port);
        WSPGetSubscriberInfo(s.get(), info);
      }
    });
  }
  for (auto& t : holders) t.join();
  running = false;
  radius.join();
  sweeper.join();
  // After all threads have joined, every session left in any bucket must be unheld; a use that one
  // of the races failed to give back would show here.
  for (uint32_t b = 0; b < kWSPSessionBuckets; ++b) {
    WSPSessionBucketLock lock(b);
    for (const WSPSession* s : lock.Sessions()) EXPECT_EQ(s->UseCount, 0u);
  }
}

}  // namespace
