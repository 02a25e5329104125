#include "gateway/identity/thread_queue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gateway/core/thread_registry.h"
#include "platform/threads.h"
#include "tests/core/core_test_env.h"

namespace {

using Item = std::unique_ptr<int>;
using Queue = ThreadQ<Item>;

class ThreadQTest : public CoreEnvTest {
 protected:
  void SetPool(bool on) {
    GatewaySettings s;
    s.EnableThreadPool = on ? 1 : 0;
    s.Debug = 1;
    PublishSettings(s);
  }

  // An entry whose worker has given up (no event): it counts toward the limit
  // until the queue frees it.
  static Queue::Entry* Abandoned() { return std::make_unique<Queue::Entry>().release(); }

  static void WaitFor(const std::function<bool()>& done) {
    const uint32_t start = plat::TickMs();
    while (!done() && plat::TickMs() - start < 10000) plat::SleepMs(1);
    ASSERT_TRUE(done());
  }

  std::string DebugLog() { return ReadProgramFile("WAPDEBUG.LOG"); }
  std::string ReadProgramFile(const std::string& name) {
    std::ifstream in(dir_ + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ThreadQTest, PoolOffRefusesEverythingAndTouchesNothing) {
  SetPool(false);
  Queue q("WDP", kWDPThreadQLimit, "ThreadWDPProcessPakcet");
  auto entry = std::make_unique<Queue::Entry>();
  EXPECT_EQ(q.Add(entry.get()), 0);
  Item item = std::make_unique<int>(7);
  EXPECT_EQ(q.Dispatch(item), 0);
  EXPECT_TRUE(item);  // the caller still owns it
  Item out;
  EXPECT_FALSE(q.Park(out));
  const uint32_t start = plat::TickMs();
  q.Flush();  // returns at once: no sleep with the pool off
  EXPECT_LT(plat::TickMs() - start, 500u);
  EXPECT_EQ(q.Count(), 0u);
}

TEST_F(ThreadQTest, LimitCountsAbandonedEntriesAndDispatchFreesThem) {
  SetPool(true);
  Queue q("Radius", kRadiusThreadQLimit, "ThreadProcessRadiusPacket");
  for (uint32_t i = 0; i <= kRadiusThreadQLimit; ++i) ASSERT_EQ(q.Add(Abandoned()), 1) << i;
  EXPECT_EQ(q.Count(), kRadiusThreadQLimit + 1);  // 501 linked
  auto refused = std::make_unique<Queue::Entry>();
  EXPECT_EQ(q.Add(refused.get()), 0);
  // Only abandoned entries: all freed on the way, none takes the item.
  Item item = std::make_unique<int>(1);
  EXPECT_EQ(q.Dispatch(item), 0);
  EXPECT_TRUE(item);
  EXPECT_EQ(q.Count(), 0u);
  const std::string log = DebugLog();
  EXPECT_NE(log.find("AddToRadiusThreadQ - 501"), std::string::npos);
  EXPECT_NE(log.find("DispatchRadiusThreadQ - 0"), std::string::npos);
}

TEST_F(ThreadQTest, DispatchSkipsAbandonedEntriesToLongestWaitingWorker) {
  SetPool(true);
  Queue q("WDP", kWDPThreadQLimit, "ThreadWDPProcessPakcet");
  q.Add(Abandoned());
  q.Add(Abandoned());
  std::vector<int> served(2, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    // Park the workers one after the other, so worker 0 waits longest.
    workers.emplace_back([&q, &served, w] {
      Item item;
      if (q.Park(item)) served[w] = *item;
    });
    WaitFor([&] { return q.Count() == 3u + w; });
  }
  Item item = std::make_unique<int>(42);
  EXPECT_EQ(q.Dispatch(item), 1);
  EXPECT_FALSE(item);
  workers[0].join();
  EXPECT_EQ(served[0], 42);
  EXPECT_EQ(q.Count(), 1u);  // worker 1 still parked
  q.Flush();
  workers[1].join();
  EXPECT_EQ(served[1], 0);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_NE(DebugLog().find("Debug:  Reusing ThreadWDPProcessPakcet"), std::string::npos);
}

TEST_F(ThreadQTest, WorkerWhoseWaitEndedStaysLinkedUntilTheQueueFreesIt) {
  SetPool(true);
  Queue q("HTTP", kHTTPThreadQLimit, "ThreadProcessHttpConnection");
  int first_served = 0;
  std::thread first([&] {
    Item item;
    if (q.Park(item)) first_served = *item;
  });
  WaitFor([&] { return q.Count() == 1u; });
  // Behind a live worker, a worker whose wait ends cannot clean its own entry.
  Item item;
  EXPECT_FALSE(q.Park(item, 20));
  EXPECT_EQ(q.Count(), 2u);
  item = std::make_unique<int>(5);
  EXPECT_EQ(q.Dispatch(item), 1);
  first.join();
  EXPECT_EQ(first_served, 5);
  EXPECT_EQ(q.Count(), 1u);
  item = std::make_unique<int>(6);
  EXPECT_EQ(q.Dispatch(item), 0);  // only the abandoned entry: freed
  EXPECT_EQ(q.Count(), 0u);
  // Alone at the head, a worker's own Clean frees its abandoned entry.
  EXPECT_FALSE(q.Park(item, 20));
  EXPECT_EQ(q.Count(), 0u);
}

TEST_F(ThreadQTest, WorkerParkedPastTheIdleReleaseTakesItemsAndWaitsItsFullTime) {
  SetPool(true);
  Queue q("HTTP", kHTTPThreadQLimit, "ThreadProcessHttpConnection");
  // On a thread of the gateway's kind, whose stack the release gives back.
  std::atomic<int> served{0};
  plat::Event done;
  ASSERT_TRUE(plat::StartThread("ParkedWorker", [&] {
    Item item;
    if (q.Park(item)) served = *item;
    done.Set();
  }));
  WaitFor([&] { return q.Count() == 1u; });
  plat::SleepMs(kThreadQStackReleaseMs + 300);  // past the idle release
  Item item = std::make_unique<int>(9);
  EXPECT_EQ(q.Dispatch(item), 1);
  ASSERT_TRUE(done.Wait(10000));
  EXPECT_EQ(served.load(), 9);
  // A wait longer than the release point still ends at its own length.
  const uint32_t start = plat::TickMs();
  EXPECT_FALSE(q.Park(item, kThreadQStackReleaseMs + 500));
  const uint32_t spent = plat::TickMs() - start;
  EXPECT_GE(spent, kThreadQStackReleaseMs + 500);
  EXPECT_LT(spent, kThreadQStackReleaseMs + 5000);
}

TEST_F(ThreadQTest, FlushWakesEveryParkedWorker) {
  SetPool(true);
  Queue q("WDP", kWDPThreadQLimit, "ThreadWDPProcessPakcet");
  constexpr int kWorkers = 8;
  std::atomic<int> left_without_item{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      Item item;
      if (!q.Park(item)) ++left_without_item;
    });
  }
  WaitFor([&] { return q.Count() == kWorkers; });
  const uint32_t start = plat::TickMs();
  q.Flush();
  EXPECT_GE(plat::TickMs() - start, kThreadQFlushSleepMs);
  for (auto& t : workers) t.join();
  EXPECT_EQ(left_without_item, kWorkers);
  EXPECT_EQ(q.Count(), 0u);
}

TEST_F(ThreadQTest, StopFlagRefusesAddAndDispatch) {
  SetPool(true);
  Queue q("WDP", kWDPThreadQLimit, "ThreadWDPProcessPakcet");
  StopFlag.store(1);
  auto entry = std::make_unique<Queue::Entry>();
  EXPECT_EQ(q.Add(entry.get()), 0);
  Item item = std::make_unique<int>(1);
  EXPECT_EQ(q.Dispatch(item), 0);
  EXPECT_TRUE(item);
}

TEST_F(ThreadQTest, SocketItemsUseMinusOneForNone) {
  SetPool(true);
  ThreadQ<int> q("HTTP", kHTTPThreadQLimit, "ThreadProcessHttpConnection");
  int served = -2;
  std::thread worker([&] {
    int socket = 0;
    if (q.Park(socket)) served = socket;
  });
  WaitFor([&] { return q.Count() == 1u; });
  int socket = 0;  // socket 0 is a real socket, not "none"
  EXPECT_EQ(q.Dispatch(socket), 1);
  EXPECT_EQ(socket, -1);
  worker.join();
  EXPECT_EQ(served, 0);
}

// Workers whose waits end together. The first one to time out has settled
// with the queue and is held there; meanwhile its abandoned entry is freed,
// either by a second worker timing out behind it (whose clean-up frees the
// abandoned head) or by a dispatch that walks past it to hand an item to a
// live worker. The held worker must not touch its entry again.
thread_local bool held_worker = false;

enum class FreedBy { SecondTimeOut, Dispatch };

class ThreadQTimeOutTest : public ThreadQTest, public ::testing::WithParamInterface<FreedBy> {};

TEST_P(ThreadQTimeOutTest, SettledWorkerNeverTouchesItsFreedEntry) {
  SetPool(true);
  Queue q("WDP", kWDPThreadQLimit, "ThreadWDPProcessPakcet");
  plat::Event settled, freed;
  q.timed_out_hook_for_test = [&](Queue::ParkStage stage) {
    if (!held_worker || stage != Queue::kAfterSettling) return;
    settled.Set();
    EXPECT_TRUE(freed.Wait(10000));
  };
  std::atomic<int> first_result{-1};
  std::thread first([&] {
    held_worker = true;
    Item item;
    first_result = q.Park(item, 20) ? 1 : 0;
  });
  ASSERT_TRUE(settled.Wait(10000));
  EXPECT_EQ(q.Count(), 1u);  // abandoned, still linked
  if (GetParam() == FreedBy::SecondTimeOut) {
    Item item;
    EXPECT_FALSE(q.Park(item, 20));
  } else {
    std::atomic<int> served{0};
    std::thread second([&] {
      Item item;
      if (q.Park(item)) served = *item;
    });
    WaitFor([&] { return q.Count() == 2u; });
    Item item = std::make_unique<int>(42);
    EXPECT_EQ(q.Dispatch(item), 1);
    second.join();
    EXPECT_EQ(served.load(), 42);
  }
  EXPECT_EQ(q.Count(), 0u);  // the held worker's entry is gone
  freed.Set();
  first.join();
  EXPECT_EQ(first_result.load(), 0);
  EXPECT_EQ(q.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Freed, ThreadQTimeOutTest, ::testing::Values(FreedBy::SecondTimeOut, FreedBy::Dispatch),
                         [](const auto& info) {
                           return info.param == FreedBy::Dispatch ? std::string("ByDispatch")
                                                                  : std::string("BySecondTimeOut");
                         });

// A hand-over or a stop that reaches a worker after its wait ended but
// before it settled: the item is served (never lost), the stop ends it.
TEST_F(ThreadQTest, HandOverOrStopRacingATimeOutIsSettledByTheWorker) {
  SetPool(true);
  for (const bool stop : {false, true}) {
    Queue q("Radius", kRadiusThreadQLimit, "ThreadProcessRadiusPacket");
    plat::Event timed_out, acted;
    q.timed_out_hook_for_test = [&](Queue::ParkStage stage) {
      if (stage != Queue::kBeforeSettling) return;
      timed_out.Set();
      EXPECT_TRUE(acted.Wait(10000));
    };
    std::atomic<int> result{-1}, served{0};
    std::thread worker([&] {
      Item item;
      result = q.Park(item, 20) ? 1 : 0;
      if (item) served = *item;
    });
    ASSERT_TRUE(timed_out.Wait(10000)) << "stop " << stop;
    if (stop) {
      q.Flush();
    } else {
      Item item = std::make_unique<int>(7);
      EXPECT_EQ(q.Dispatch(item), 1) << "stop " << stop;
      EXPECT_FALSE(item);
    }
    acted.Set();
    worker.join();
    EXPECT_EQ(result.load(), stop ? 0 : 1) << "stop " << stop;
    EXPECT_EQ(served.load(), stop ? 0 : 7) << "stop " << stop;
    EXPECT_EQ(q.Count(), 0u) << "stop " << stop;
  }
}

// The receiver pattern: dispatch each item, start a registered worker thread
// when none took it; workers serve, park and serve again. Every item is served
// exactly once, and a stop leaves no thread behind.
class ThreadQFlowTest : public ThreadQTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadQFlowTest, ManyItemsServedExactlyOnce) {
  const bool pool = GetParam();
  SetPool(pool);
  static Queue q("WDP", kWDPThreadQLimit, "ThreadWDPProcessPakcet");
  std::mutex served_lock;
  std::multiset<int> served;
  std::atomic<int> threads_started{0};
  auto serve = [&](Item item) {
    do {
      std::lock_guard<std::mutex> g(served_lock);
      served.insert(*item);
      item.reset();
    } while (q.Park(item));
  };
  constexpr int kItems = 2000;
  for (int i = 0; i < kItems; ++i) {
    Item item = std::make_unique<int>(i);
    if (q.Dispatch(item) == 1) continue;
    ++threads_started;
    auto shared = std::make_shared<Item>(std::move(item));
    ASSERT_EQ(StartRegisteredThread("ThreadWDPProcessPacket", [serve, shared] { serve(std::move(*shared)); }), 1);
  }
  WaitFor([&] {
    std::lock_guard<std::mutex> g(served_lock);
    return served.size() == static_cast<size_t>(kItems);
  });
  StopFlag.store(1);
  q.Flush();
  WaitFor([] { return ActiveThreadCount.load() == 0; });
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(served.count(i), 1u) << i;
  if (pool) {
    EXPECT_LT(threads_started.load(), kItems);  // parked workers were reused
  } else {
    EXPECT_EQ(threads_started.load(), kItems);
  }
  EXPECT_EQ(q.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pool, ThreadQFlowTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

// Places are taken and given back by many threads at once; no more than the
// limit are ever held, and every place comes back.
TEST(WorkerLimitTest, NeverMoreThanTheLimitLive) {
  WorkerLimit limit(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.Reserve());
  EXPECT_FALSE(limit.Reserve());
  EXPECT_EQ(limit.Live(), 3u);
  limit.Release();
  EXPECT_TRUE(limit.Reserve());
  for (int i = 0; i < 3; ++i) limit.Release();

  std::atomic<uint32_t> held{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!limit.Reserve()) continue;
        const uint32_t now = ++held;
        uint32_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --held;
        limit.Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 3u);
  EXPECT_EQ(limit.Live(), 0u);
}

}  // namespace
