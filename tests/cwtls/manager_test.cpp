// The server manager driven in-process: many clients at once from several
// threads (full and resumed handshakes, echo round trips, a purge running
// alongside), the negative result for a datagram that no connection takes,
// the addresses of connections, the half-open caps and the purge, the
// per-address send budget for everything that answers an unfinished
// handshake, plain records from a live phone's address, forged keys that
// must not lock a client out of its port, and a new handshake racing the end
// of the connection it replaces; many addresses sent flights leave room for
// new ones, and refused flights are noticed once a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cwtls/alert.h"
#include "cwtls/cwtls.h"
#include "tests/cwtls/loopback_client.h"
#include "tests/cwtls/test_identity.h"

namespace {

using cwtls_test::LoopbackClient;

CWTLS_Manager *g_manager = nullptr;

int echo_back(CWTLS_ConnectionId id, const CWTLS_Block *data) {
  CWTLS_ConnectionAddress a{};
  if (CWTLS_Manager_getAddress(g_manager, id, &a) != CWTLS_OK) {
    return -1;
  }
  return CWTLS_Manager_SEC_unitDataReq(g_manager, &a, data) == CWTLS_OK ? 0 : -1;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support_ = CWTLS_ServerSupport_new();
    static const CWTLS_CipherSuite suites[] = {{3, 3}, {6, 3}, {0, 0}};
    static const uint8_t kx[] = {CWTLS_RSA, CWTLS_DH_ANON, CWTLS_DH_ANON_512, 0};
    ASSERT_EQ(CWTLS_Support_setCipherSuites(support_, suites), CWTLS_OK);
    ASSERT_EQ(CWTLS_Support_setKeyExchangeSuites(support_, kx), CWTLS_OK);
    CWTLS_IdentityPouch *pouch = CWTLS_IdentityPouch_new();
    ASSERT_EQ(CWTLS_Support_setIdentityPouch(support_, pouch), CWTLS_OK);
    ASSERT_LT(CWTLS_IdentityPouch_addIdentity(pouch, nullptr), 0);
    ASSERT_EQ(CWTLS_IdentityPouch_addIdentity(pouch, cwtls_test::make_test_identity(1024)),
              CWTLS_OK);
    ASSERT_EQ(CWTLS_Support_setSessionCache(support_, CWTLS_SessionCache_new()), CWTLS_OK);
    ASSERT_EQ(CWTLS_Support_setTmpKeyStore(support_, CWTLS_TmpKeyStore_new()), CWTLS_OK);
    const CWTLS_TransportCallbacks transport = {cwtls_test::loopback_transport, nullptr};
    const CWTLS_EventCallbacks events = {echo_back, nullptr, nullptr};
    manager_ = CWTLS_ServerManager_new(support_, &transport, &events, nullptr);
    ASSERT_NE(manager_, nullptr);
    g_manager = manager_;
  }
  void TearDown() override {
    CWTLS_Manager_free(manager_);
    CWTLS_ServerSupport_free(support_);
    g_manager = nullptr;
  }

  static CWTLS_ConnectionAddress address(uint32_t remote, uint16_t port) {
    return {remote, port, 0x7F000001, 9203};
  }

  std::pair<uint32_t, uint32_t> counts() {
    uint32_t connections = 0, half_open = 0;
    CWTLS_Manager_getCounts(manager_, &connections, &half_open);
    return {connections, half_open};
  }

  CWTLS_ServerSupport *support_ = nullptr;
  CWTLS_Manager *manager_ = nullptr;
};

TEST_F(ManagerTest, TwoHundredHandshakesOverEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> established{0}, resumed{0}, echoed{0};
  std::atomic<bool> done{false};
  std::thread purger([&] {
    while (!done) {
      CWTLS_Manager_purge(manager_);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      cwtls_test::ClientSession session;
      uint8_t session_kx = 0;
      for (int i = 0; i < kPerThread; ++i) {
        LoopbackClient c(manager_, address(0x0A000000u + uint32_t(t), uint16_t(1000 + i)));
        const bool resume = i % 2 == 1 && !session.id.empty();
        static constexpr uint8_t kRotation[] = {CWTLS_RSA, CWTLS_DH_ANON_512, CWTLS_DH_ANON};
        const uint8_t kx = resume ? session_kx : kRotation[i % 3];
        if (!c.handshake(kx, resume ? &session : nullptr)) {
          continue;
        }
        session_kx = kx;
        ++established;
        resumed += c.resumed() ? 1 : 0;
        session = c.session();
        const uint8_t data[] = {uint8_t(t), uint8_t(i), 'x'};
        echoed += c.echo(data) ? 1 : 0;
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  done = true;
  purger.join();
  EXPECT_EQ(established.load(), kThreads * kPerThread);
  EXPECT_EQ(echoed.load(), kThreads * kPerThread);
  EXPECT_GT(resumed.load(), kThreads * 8);
  EXPECT_EQ(counts(), std::make_pair(uint32_t(kThreads * kPerThread), 0u));
}

TEST_F(ManagerTest, DatagramForNoConnectionIsNegativeAndAddressesFollowConnections) {
  LoopbackClient stranger(manager_, address(0x0A000001, 5000));
  const uint8_t junk[] = {1, 2, 3, 4, 5};
  int rc = 0;
  EXPECT_TRUE(stranger.feed(junk, &rc).empty());
  EXPECT_EQ(rc, CWTLS_ERR_NO_CONNECTION);
  // A ClientHello starts one; its id maps back to the address.
  LoopbackClient c(manager_, address(0x0A000002, 5001));
  ASSERT_TRUE(c.handshake(CWTLS_DH_ANON_512));
  EXPECT_EQ(counts(), std::make_pair(1u, 0u));
  CWTLS_ConnectionAddress a{};
  ASSERT_EQ(CWTLS_Manager_getAddress(manager_, 1, &a), CWTLS_OK);
  EXPECT_EQ(a.remote_address, 0x0A000002u);
  EXPECT_EQ(a.remote_port, 5001);
  EXPECT_EQ(CWTLS_Manager_getAddress(manager_, 99, &a), CWTLS_ERR_NO_CONNECTION);
  // Sending to an address without a connection fails.
  const auto other = address(0x0A000003, 1);
  CWTLS_BlockPtr data(CWTLS_Block_new("x", 1));
  EXPECT_EQ(CWTLS_Manager_SEC_unitDataReq(manager_, &other, data.get()), CWTLS_ERR_NO_CONNECTION);
}

TEST_F(ManagerTest, HalfOpenCapsDropTheOldestAndPurgeFreesExpired) {
  ASSERT_EQ(CWTLS_Manager_setHandshakeLimits(manager_, 3, 5), CWTLS_OK);
  std::vector<std::unique_ptr<LoopbackClient>> flood;
  // A ClientHello only (its answer ignored): 4 from one source, 4 from another.
  const uint8_t hello[] = {0xC3, 0, 0, 0, 0x23, 1, 0, 0x20, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                           12, 13, 14, 15, 16, 0, 0, 3, 3, 1, 0, 0, 0, 2, 3, 3, 1, 0, 2, 5};
  for (uint32_t source : {0x0A000010u, 0x0A000011u}) {
    for (uint16_t port = 1; port <= 4; ++port) {
      flood.push_back(std::make_unique<LoopbackClient>(manager_, address(source, port)));
      EXPECT_EQ(flood.back()->feed(hello).size(), 1u);
      EXPECT_LE(counts().second, 5u);
    }
  }
  EXPECT_EQ(counts(), std::make_pair(5u, 5u));
  // The first port of the first source was dropped: its flight finds nothing.
  int rc = 0;
  const uint8_t cke[] = {0xC3, 0, 1, 0, 3, 0x10, 0, 0};
  flood[0]->feed(cke, &rc);
  EXPECT_EQ(rc, CWTLS_ERR_NO_CONNECTION);
  // A new handshake makes room by dropping the oldest; once completed it no
  // longer counts against the caps.
  LoopbackClient c(manager_, address(0x0A000020, 7));
  ASSERT_TRUE(c.handshake(CWTLS_DH_ANON_512));
  EXPECT_EQ(counts(), std::make_pair(5u, 4u));
  ASSERT_EQ(CWTLS_Manager_setSessionTimeout(manager_, 1), CWTLS_OK);
  EXPECT_EQ(CWTLS_Manager_purge(manager_), 0);
  // Everything expires after a second: five connections and one session.
  int purged = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (purged < 6 && std::chrono::steady_clock::now() < deadline) {
    purged += CWTLS_Manager_purge(manager_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(purged, 6);
  EXPECT_EQ(counts(), std::make_pair(0u, 0u));
}

TEST_F(ManagerTest, EstablishedCapsDropTheConnectionIdleLongest) {
  ASSERT_EQ(CWTLS_Manager_setConnectionLimits(manager_, 2, 3), CWTLS_OK);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (uint16_t port = 1; port <= 3; ++port) {
    clients.push_back(std::make_unique<LoopbackClient>(manager_, address(0x0A000030, port)));
    ASSERT_TRUE(clients.back()->handshake(CWTLS_DH_ANON_512));
  }
  EXPECT_EQ(counts(), std::make_pair(2u, 0u));  // the first of the address went
  const uint8_t data[] = {'x'};
  EXPECT_FALSE(clients[0]->echo(data));
  EXPECT_TRUE(clients[2]->echo(data));
  for (uint16_t port = 1; port <= 2; ++port) {
    clients.push_back(std::make_unique<LoopbackClient>(manager_, address(0x0A000031, port)));
    ASSERT_TRUE(clients.back()->handshake(CWTLS_DH_ANON_512));
    EXPECT_LE(counts().first, 3u);
  }
  EXPECT_EQ(counts(), std::make_pair(3u, 0u));
  // The one idle longest (the second of the first address) went, the one
  // just used stayed.
  EXPECT_FALSE(clients[1]->echo(data));
  EXPECT_TRUE(clients[2]->echo(data));
  EXPECT_TRUE(clients[4]->echo(data));
}

TEST_F(ManagerTest, FlightsGoOncePerHelloAndWithinTheBudgetOfTheAddress) {
  const std::vector<uint8_t> hello = {0xC3, 0, 0, 0, 0x23, 1, 0, 0x20, 1, 1, 2, 3, 4, 5, 6, 7, 8,
                                      9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 3, 3, 1, 0, 0, 0, 2,
                                      3, 3, 1, 0, 2, 5};
  LoopbackClient c(manager_, address(0x0A000040, 1));
  ASSERT_EQ(c.feed(hello).size(), 1u);
  // Plain records with the ClientHello's number, the same ClientHello at once,
  // a second ClientHello behind it in the datagram: no flight.
  const uint8_t old_number[] = {0x43, 0, 0};
  EXPECT_TRUE(c.feed(old_number).empty());
  std::vector<uint8_t> twice = hello;
  twice.insert(twice.end(), hello.begin(), hello.end());
  twice[twice.size() - hello.size() + 10] ^= 1;  // another random
  EXPECT_TRUE(c.feed(hello).empty());
  // After the resend interval the repeat gets the flight again, three times.
  size_t resends = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    resends += c.feed(hello).size();
  }
  EXPECT_EQ(resends, 3u);
  // Two ClientHellos in one datagram: one flight.
  LoopbackClient d(manager_, address(0x0A000040, 2));
  EXPECT_EQ(d.feed(twice).size(), 1u);

  // New handshakes from the address: what goes out stays within the allowance
  // and 3 bytes per byte received.
  const auto start = std::chrono::steady_clock::now();
  size_t in = 0, out = 0, flights = 0;
  for (uint16_t port = 10; port < 110; ++port) {
    LoopbackClient e(manager_, address(0x0A000041, port));
    std::vector<uint8_t> h = hello;
    h[10] = uint8_t(port);
    in += h.size();
    for (const auto &d : e.feed(h)) {
      out += d.size();
      ++flights;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(double(out), 4096.0 * (1 + seconds / 10) + 3.0 * double(in)) << out << " out for " << in;
  EXPECT_LT(flights, 100u);
}

// A plain ClientHello record (number seq) offering DH_anon_512 and
// RC5_CBC/SHA, naming session_id when given.
std::vector<uint8_t> hello_record(uint8_t random_byte, const std::vector<uint8_t> &session_id = {},
                                  uint16_t seq = 0) {
  std::vector<uint8_t> body = {1};
  body.insert(body.end(), 16, random_byte);
  body.push_back(uint8_t(session_id.size()));
  body.insert(body.end(), session_id.begin(), session_id.end());
  const uint8_t tail[] = {0, 3, CWTLS_DH_ANON_512, 1, 0, 0, 0, 2, 3, 3, 1, 0, 2, 5};
  body.insert(body.end(), std::begin(tail), std::end(tail));
  std::vector<uint8_t> msg = {1, uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0xC3, uint8_t(seq >> 8), uint8_t(seq), uint8_t(msg.size() >> 8),
                              uint8_t(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

// The same ClientHello record with n in its random and kx offered.
std::vector<uint8_t> numbered_hello(int n, uint8_t kx = CWTLS_RSA) {
  std::vector<uint8_t> rec = hello_record(0x5A);
  rec[9] = uint8_t(n >> 8);
  rec[10] = uint8_t(n);
  rec[28] = kx;  // the key exchange suite of the one key id offered
  return rec;
}

TEST_F(ManagerTest, EverythingAnsweringAnUnfinishedHandshakeComesOutOfTheAddressBudget) {
  // Each case from an address of its own, where first a phone (port 1) and
  // others (ports 5000 on) complete handshakes. Then the datagrams, from
  // the phone's port or from ports of their own: whatever goes to the
  // address stays within the most credit, 3 bytes per byte received and
  // the refill. A completed handshake earns its address a bounded credit,
  // never an exemption.
  const std::vector<uint8_t> malformed = {0x03, 0x01, 0x00, 0x01, 0xFF};
  struct Case {
    const char *name;
    int completed;  // handshakes completed from the address first
    uint16_t first_port;
    bool own_ports;  // each ClientHello from a port of its own
    int hellos, malformed_per_hello;
  } cases[] = {
      {"ClientHellos from the live phone's port", 1, 1, false, 150, 0},
      {"ClientHellos from a new port of the live phone's address", 1, 2, false, 150, 0},
      {"ClientHellos each from a port of its own", 0, 1000, true, 200, 0},
      {"malformed ClientHellos between them to the live phone's port", 1, 1, false, 50, 12},
      {"ClientHellos from new ports after 100 completed handshakes", 100, 1000, true, 100, 0},
  };
  uint32_t source = 0x0A000050;
  for (const auto &k : cases) {
    ++source;
    LoopbackClient phone(manager_, address(source, 1));
    for (int i = 0; i < k.completed; ++i) {
      LoopbackClient other(manager_, address(source, uint16_t(5000 + i)));
      ASSERT_TRUE((i == 0 ? phone : other).handshake(CWTLS_RSA)) << k.name;
    }
    const auto start = std::chrono::steady_clock::now();
    size_t in = 0, out = 0, flights = 0;
    auto send = [&](uint16_t port, const std::vector<uint8_t> &d) {
      LoopbackClient forger(manager_, address(source, port));
      in += d.size();
      for (const auto &answer : forger.feed(d)) {
        out += answer.size();
        flights += answer.size() > 100;
      }
    };
    for (int i = 0; i < k.hellos; ++i) {
      const uint16_t port = uint16_t(k.first_port + (k.own_ports ? i : 0));
      for (int m = 0; m < k.malformed_per_hello; ++m) {
        send(port, malformed);
      }
      send(port, numbered_hello(i));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bound = 8192.0 + 3.0 * double(in) + 4096.0 * seconds / 10;
    EXPECT_LE(double(out), bound) << k.name << ": " << out << " bytes out for " << in << " in";
    EXPECT_GT(flights, 0u) << k.name;
    if (k.completed > 0) {
      const uint8_t data[] = {'s', 't', 'i', 'l', 'l'};
      EXPECT_TRUE(phone.echo(data)) << k.name;
    }
  }
}

TEST_F(ManagerTest, ForgedKeysNeverLockAClientOutOfItsPort) {
  // Until a handshake's Finished verified, its keys prove nothing: one forged
  // datagram that takes a handshake as far as its keys (ClientHello,
  // ClientKeyExchange with Y = 2, ChangeCipherSpec; or a ClientHello naming
  // the phone's session and ChangeCipherSpec) must not keep the phone's own
  // next handshake from its port from completing, whether its connection
  // is live or not.
  const std::vector<uint8_t> cke = {0xC3, 0, 1, 0, 6, 16, 0, 3, 0, 1, 2};
  const std::vector<uint8_t> ccs = {0xC1, 0, 2, 0, 1, 1};
  auto forged_keys = [&](const std::vector<uint8_t> &hello) {
    std::vector<uint8_t> d = hello;
    d.insert(d.end(), cke.begin(), cke.end());
    d.insert(d.end(), ccs.begin(), ccs.end());
    return d;
  };
  uint32_t source = 0x0A000060;
  for (bool live : {true, false}) {
    for (bool resumption : {false, true}) {
      SCOPED_TRACE(std::string(live ? "live connection, " : "no connection, ") +
                   (resumption ? "forged resumption" : "forged key exchange"));
      ++source;
      LoopbackClient phone(manager_, address(source, 1));
      LoopbackClient other(manager_, address(source + 100, 1));  // a session to name
      ASSERT_TRUE(other.handshake(CWTLS_DH_ANON_512));
      if (live) {
        ASSERT_TRUE(phone.handshake(CWTLS_DH_ANON_512));
      }
      const auto &session = live ? phone.session() : other.session();
      std::vector<uint8_t> forged = resumption ? hello_record(0x77, session.id)
                                               : forged_keys(hello_record(0x66));
      if (resumption) {
        forged.insert(forged.end(), {0xC1, 0, 1, 0, 1, 1});
      }
      LoopbackClient forger(manager_, phone.address());
      EXPECT_EQ(forger.feed(forged).size(), 1u);  // the forged handshake's flight
      for (int i = 0; i < 3; ++i) {
        if (!phone.handshake(CWTLS_DH_ANON_512)) {
          ADD_FAILURE() << "the phone's handshake " << i + 1 << " after the forgery";
          break;
        }
        const uint8_t data[] = {'o', 'k'};
        EXPECT_TRUE(phone.echo(data));
        forger.feed(forged);
      }
      // A repeat of the same ClientHello stays a retransmission: it does
      // not start the handshake over.
      const auto hello = hello_record(0x55);
      EXPECT_EQ(forger.feed(hello).size(), 1u);
      EXPECT_TRUE(forger.feed(hello).empty());
    }
  }
}

TEST_F(ManagerTest, PlainRecordsFromALiveAddressNeitherResetItNorCostItsSession) {
  LoopbackClient c(manager_, address(0x0A000030, 1));
  ASSERT_TRUE(c.handshake(CWTLS_DH_ANON_512));
  const uint8_t data[] = {'d', 'a', 't', 'a'};
  const std::vector<uint8_t> malformed = {0x03, 0x01, 0x00, 0x01, 0xFF};
  const std::vector<uint8_t> fatal_alert = {0xC2, 0, 9, 0, 6, 3, 10, 0, 0, 0, 0};
  struct Case {
    const char *name;
    std::vector<uint8_t> datagram;
    size_t answers;
  } cases[] = {
      {"valid ClientHello", hello_record(1), 1},        // the new handshake's flight
      {"malformed ClientHello", malformed, 1},          // its decode_error alert
      {"ClientHello naming the session", hello_record(2, c.session().id), 1},
      {"plain fatal alert", fatal_alert, 0},            // ends the new handshake only
      {"the same ClientHello again", hello_record(1), 1},
  };
  for (const auto &k : cases) {
    EXPECT_EQ(c.feed(k.datagram).size(), k.answers) << k.name;
    EXPECT_TRUE(c.echo(data)) << "after the " << k.name;
    EXPECT_EQ(counts(), std::make_pair(1u, 0u)) << k.name;
  }
  // The session survived all of it.
  LoopbackClient r(manager_, address(0x0A000031, 1));
  ASSERT_TRUE(r.handshake(CWTLS_DH_ANON_512, &c.session()));
  EXPECT_TRUE(r.resumed());
  // A stranger that names the session and then sends a plain fatal alert
  // ends its own handshake, not the session.
  LoopbackClient stranger(manager_, address(0x0A000032, 1));
  EXPECT_EQ(stranger.feed(hello_record(3, c.session().id)).size(), 1u);
  EXPECT_TRUE(stranger.feed(fatal_alert).empty());
  int rc = 0;
  stranger.feed(std::vector<uint8_t>{0xC1, 0, 1, 0, 1, 1}, &rc);
  EXPECT_EQ(rc, CWTLS_ERR_NO_CONNECTION);
  LoopbackClient again(manager_, address(0x0A000033, 1));
  ASSERT_TRUE(again.handshake(CWTLS_DH_ANON_512, &c.session()));
  EXPECT_TRUE(again.resumed());
  // The phone itself starts anew from its address: the new handshake takes
  // the connection over when it completes.
  ASSERT_TRUE(c.handshake(CWTLS_DH_ANON_512, &c.session()));
  EXPECT_TRUE(c.resumed());
  EXPECT_TRUE(c.echo(data));
}

TEST_F(ManagerTest, ClientHelloRacingTheRemovalOfItsAddressGetsAConnection) {
  // One handshake per source: a ClientHello from another port of the source
  // drops the first port's half-open handshake while that port's own
  // ClientHello (a retransmission) is on its way in. The retransmission must
  // start a fresh handshake, never be answered as a datagram of no connection.
  ASSERT_EQ(CWTLS_Manager_setHandshakeLimits(manager_, 1, 100), CWTLS_OK);
  const auto hello = hello_record(9);
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    LoopbackClient first(manager_, address(0x0A000040, 1));
    LoopbackClient second(manager_, address(0x0A000040, 2));
    first.feed(hello);
    std::atomic<int> ready{0};
    int rc = 0;
    std::thread t([&] {
      ++ready;
      while (ready < 2) {
      }
      second.feed(hello);
    });
    ++ready;
    while (ready < 2) {
    }
    first.feed(hello, &rc);
    t.join();
    refused += rc == CWTLS_ERR_NO_CONNECTION;
  }
  EXPECT_EQ(refused, 0);
}

std::mutex g_notices_mu;
std::vector<std::string> g_notices;  // under g_notices_mu

void note(const char *text) {
  std::lock_guard lock(g_notices_mu);
  g_notices.emplace_back(text);
}

// 16,384 addresses that were each sent three flights (their budgets below
// the allowance for seconds) leave room for new addresses: nearly all of
// 100 new ones get their flight at once (one whose budget is shared with
// some of the 16,384 may find too little there).
TEST_F(ManagerTest, AddressesSentFlightsLeaveRoomForNewOnes) {
  for (uint32_t i = 0; i < 16384; ++i) {
    for (uint16_t port = 1; port <= 3; ++port) {
      LoopbackClient c(manager_, address(0x0B000000 + i, port));
      c.feed(numbered_hello(int(i)));
    }
  }
  int served = 0;
  for (uint32_t i = 0; i < 100; ++i) {
    LoopbackClient c(manager_, address(0x0C000000 + i, 1));
    served += c.feed(numbered_hello(int(i))).size() == 1 ? 1 : 0;
  }
  EXPECT_GE(served, 95);
}

// ClientHellos from new ports of one address spend its budget; once a flight
// is refused, the notice callback hears of it at once, and of the refusals
// that follow within the minute not until a minute has passed.
TEST_F(ManagerTest, RefusedFlightsAreNoticedOnceAMinute) {
  ASSERT_EQ(CWTLS_Manager_setNoticeCallback(manager_, note), CWTLS_OK);
  int flights = 0;
  for (uint16_t port = 1; port <= 20; ++port) {
    LoopbackClient c(manager_, address(0x0D000001, port));
    flights += int(c.feed(numbered_hello(port)).size());
  }
  EXPECT_GT(flights, 0);
  EXPECT_LT(flights, 20);
  std::lock_guard lock(g_notices_mu);
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_EQ(g_notices[0],
            "WTLS:  Send budget: 1 datagram(s) of unfinished handshakes not sent for want of credit since the "
            "last report");
  g_notices.clear();
}

}  // namespace
