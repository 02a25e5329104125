// Server keep-alive pool: the overflow and expiry rules with an explicit
// clock (the tick's wrap included), host and port matching, the oldest
// connection first, and the process pool under KeepAliveQMax and
// KeepAliveToServer. A pooled socket is one end of a socket pair; its close is
// seen as the end of stream at the other end.
#include "gateway/proxy/keepalive_pool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/proxy/proxy_test_env.h"

namespace {

// The test's clock: At(t) sets it to t and gives it to the pool.
uint32_t clock_now = 0;
uint32_t TestClock() { return clock_now; }
HttpKeepAliveList::Clock At(uint32_t t) {
  clock_now = t;
  return TestClock;
}

// true when the pool has closed the end paired with peer.
bool Closed(int peer) {
  pollfd p{peer, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
}

class KeepAlivePoolTest : public ProxyEnvTest {
 protected:
  void TearDown() override {
    FreeHttpKeepAliveList();
    ProxyEnvTest::TearDown();
  }

  // A new pair; end 0 goes to the pool (which then owns it), end 1 stays.
  int Pooled() {
    pairs_.push_back(std::make_unique<SocketPair>());
    const int sock = pairs_.back()->fd[0];
    pairs_.back()->fd[0] = -1;
    return sock;
  }
  int Peer(size_t i) const { return pairs_[i]->fd[1]; }

  std::vector<std::unique_ptr<SocketPair>> pairs_;
};

TEST_F(KeepAlivePoolTest, OverflowClosesTheOldest) {
  HttpKeepAliveList pool;
  const int a = Pooled();
  const int b = Pooled();
  pool.Add("h", 80, a, At(0), 2);
  pool.Add("h", 80, b, At(1), 2);
  pool.Add("h", 80, Pooled(), At(2), 2);
  EXPECT_EQ(pool.Count(), 2u);
  EXPECT_TRUE(Closed(Peer(0)));
  EXPECT_FALSE(Closed(Peer(1)));
  EXPECT_EQ(pool.Get("h", 80, At(3), 1000), b);  // the one pooled first comes first
  close(b);

  pool.Add("h", 80, Pooled(), At(4), 0);  // KeepAliveQMax 0: this one and every other closes at once
  EXPECT_TRUE(Closed(Peer(3)));
  EXPECT_TRUE(Closed(Peer(2)));
  EXPECT_EQ(pool.Count(), 0u);
}

TEST_F(KeepAlivePoolTest, HostAnyCasePortExact) {
  HttpKeepAliveList pool;
  const int sock = Pooled();
  pool.Add("Example.COM", 8080, sock, At(0), 10);
  EXPECT_EQ(pool.Get("example.com", 80, At(0), 1000), -1);
  EXPECT_EQ(pool.Get("example.org", 8080, At(0), 1000), -1);
  EXPECT_EQ(pool.Get("EXAMPLE.com", 8080, At(0), 1000), sock);
  EXPECT_EQ(pool.Count(), 0u);
  close(sock);
}

TEST_F(KeepAlivePoolTest, ExpiredEntriesAreClosedOnTheWay) {
  struct Case {
    uint32_t stored;
    uint32_t now;
    bool alive;
  } cases[] = {
      {1000, 1000, true},
      {1000, 91000, true},                // exactly the limit
      {1000, 91001, false},               // one ms beyond
      {0xFFFFFF00u, 0x100, true},         // across the tick's wrap
      {0xFFFFFF00u, 90000 + 0x100, false},
      {5000, 4000, false},                // stored "later" than now
  };
  for (const Case& c : cases) {
    HttpKeepAliveList pool;
    const size_t i = pairs_.size();
    const int sock = Pooled();
    pool.Add("h", 80, sock, At(c.stored), 10);
    const int got = pool.Get("h", 80, At(c.now), 90000);
    EXPECT_EQ(got == sock, c.alive) << c.stored << " " << c.now;
    EXPECT_EQ(Closed(Peer(i)), !c.alive) << c.stored << " " << c.now;
    if (got >= 0) close(got);
  }
}

TEST_F(KeepAlivePoolTest, WalkStopsAtTheFirstMatch) {
  HttpKeepAliveList pool;
  pool.Add("old", 80, Pooled(), At(0), 10);      // expired, before the match: closed
  pool.Add("other", 80, Pooled(), At(95000), 10);  // alive, no match: stays
  const int match = Pooled();
  pool.Add("h", 80, match, At(95000), 10);
  pool.Add("late", 80, Pooled(), At(0), 10);  // expired, behind the match: stays until a later walk
  EXPECT_EQ(pool.Get("h", 80, At(100000), 90000), match);
  close(match);
  EXPECT_TRUE(Closed(Peer(0)));
  EXPECT_FALSE(Closed(Peer(3)));
  EXPECT_EQ(pool.Count(), 2u);
  // A sweep: a lookup that matches nothing walks the whole list.
  EXPECT_EQ(pool.Get("", 59999, At(100000), 90000), -1);
  EXPECT_TRUE(Closed(Peer(3)));
  EXPECT_FALSE(Closed(Peer(1)));
  EXPECT_EQ(pool.Count(), 1u);
}

TEST_F(KeepAlivePoolTest, ProcessPoolFollowsTheSettings) {
  ProxySettings s;
  s.KeepAliveQMax = 1;
  PublishProxySettings(s);
  const int first = Pooled();
  AddHttpKeepAlive("h", 80, first);
  AddHttpKeepAlive("h", 80, Pooled());
  EXPECT_EQ(HttpKeepAliveCount(), 1u);
  EXPECT_TRUE(Closed(Peer(0)));

  const int kept = GetHttpKeepAlive("H", 80);
  EXPECT_GE(kept, 0);
  EXPECT_FALSE(Closed(Peer(1)));
  close(kept);
  EXPECT_EQ(HttpKeepAliveCount(), 0u);

  s.KeepAliveQMax = 0;
  PublishProxySettings(s);
  AddHttpKeepAlive("h", 80, Pooled());
  EXPECT_TRUE(Closed(Peer(2)));
  EXPECT_EQ(HttpKeepAliveCount(), 0u);
}

// Threads that take a connection from the process pool (or make one when
// none is pooled) and give it back at once, under contention for the pool's
// lock and with the real tick: a connection given back is never closed as
// expired by a thread whose lookup began a moment before it was stored, so no
// thread ever finds the pool without one of the connections made so far.
TEST_F(KeepAlivePoolTest, ConnectionsGivenBackUnderContentionStayPooled) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::mutex made_lock;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        int sock = GetHttpKeepAlive("origin", 80);
        if (sock < 0) {
          std::lock_guard<std::mutex> lock(made_lock);
          sock = Pooled();
          ++made;
        }
        AddHttpKeepAlive("origin", 80, sock);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(made.load(), kThreads);
  size_t closed = 0;
  for (size_t i = 0; i < pairs_.size(); ++i) closed += Closed(Peer(i)) ? 1 : 0;
  EXPECT_EQ(closed, 0u);
  EXPECT_EQ(HttpKeepAliveCount(), static_cast<uint32_t>(made.load()));
}

}  // namespace
