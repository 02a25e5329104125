// Thread registry: with ThreadDebug on a registered thread holds the first free
// slot with its name until it leaves, and only that thread may change its
// status text; with ThreadDebug off it gets slot 0 but is still counted.
// StartRegisteredThread counts a thread before it can run (so a stop never
// sees 0 while it is being born), counts it once, and gives the count back
// when it ends.
#include "gateway/core/thread_registry.h"

#include <gtest/gtest.h>

#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core_test_env.h"

namespace {

class ThreadRegistryTest : public CoreEnvTest {
 protected:
  static void SetThreadDebug(uint32_t on) {
    GatewaySettings s;
    s.ThreadDebug = on;
    PublishSettings(s);
  }

  // Polls (without a fixed wait) until the count reaches want or 10 s pass.
  static bool WaitForCount(uint32_t want) {
    for (int i = 0; i < 10000; ++i) {
      if (ActiveThreadCount.load() == want) return true;
      plat::SleepMs(1);
    }
    return false;
  }
};

TEST_F(ThreadRegistryTest, ThreadDebugGivesEachThreadItsOwnSlotUntilItLeaves) {
  SetThreadDebug(1);
  const uint32_t base = ActiveThreadCount.load();
  std::binary_semaphore registered{0}, go_on{0}, done_a{0}, leave{0};
  uint32_t slot_a = 0, seen_a = 0;

  std::thread a([&] {
    slot_a = ThreadEnter(std::string(200, 'N').c_str());  // name cut at 119 characters
    seen_a = ThreadStatusSlot();
    registered.release();
    go_on.acquire();
    ThreadSetStatus(slot_a, "Connecting to origin");
    done_a.release();
    leave.acquire();
    ThreadLeave();
    seen_a = ThreadStatusSlot();
  });
  registered.acquire();
  EXPECT_EQ(slot_a, 1u);
  EXPECT_EQ(seen_a, 1u);
  ASSERT_NE(ThreadStatusText(1), nullptr);
  EXPECT_EQ(std::string(ThreadStatusText(1)), std::string(119, 'N'));
  EXPECT_EQ(ActiveThreadCount.load(), base + 1);
  EXPECT_EQ(ThreadStatusSlot(), 0u);  // this thread has no entry

  // Only the owner writes its entry; out-of-range slots are ignored.
  ThreadSetStatus(1, "not mine");
  ThreadSetStatus(0, "zero");
  ThreadSetStatus(kThreadStatusSlots + 1, "past the end");
  EXPECT_EQ(std::string(ThreadStatusText(1)), std::string(119, 'N'));
  go_on.release();
  done_a.acquire();
  EXPECT_STREQ(ThreadStatusText(1), "Connecting to origin");

  // A second thread takes the next free slot while the first is registered.
  uint32_t slot_b = 0;
  std::thread([&] {
    slot_b = ThreadEnter("ThreadWSPInactivity");
    ThreadLeave();
  }).join();
  EXPECT_EQ(slot_b, 2u);

  leave.release();
  a.join();
  EXPECT_EQ(seen_a, 0u);
  EXPECT_EQ(ThreadStatusText(1), nullptr);  // free again
  EXPECT_EQ(ActiveThreadCount.load(), base);

  std::thread([&] {
    slot_b = ThreadEnter("ThreadLoadIniSettings");
    ThreadLeave();
  }).join();
  EXPECT_EQ(slot_b, 1u);  // the first free slot is reused
}

TEST_F(ThreadRegistryTest, WithoutThreadDebugThreadsGetSlotZeroButAreCounted) {
  SetThreadDebug(0);
  const uint32_t base = ActiveThreadCount.load();
  std::thread([&] {
    EXPECT_EQ(ThreadEnter("ThreadHttpProxy"), 0u);
    EXPECT_EQ(ThreadStatusSlot(), 0u);
    EXPECT_EQ(ActiveThreadCount.load(), base + 1);
    ThreadSetStatus(1, "ignored");
    EXPECT_EQ(ThreadStatusText(1), nullptr);
    ThreadLeave();
  }).join();
  EXPECT_EQ(ActiveThreadCount.load(), base);

  // The count never goes below 0.
  ActiveThreadCount.store(0);
  std::thread([] { ThreadLeave(); }).join();
  EXPECT_EQ(ActiveThreadCount.load(), 0u);
  ActiveThreadCount.store(base);
}

TEST_F(ThreadRegistryTest, StartRegisteredThreadCountsBeforeTheThreadRuns) {
  SetThreadDebug(1);
  const uint32_t base = ActiveThreadCount.load();
  std::binary_semaphore running{0}, finish{0};
  uint32_t slot = 0;
  std::string name;

  // Counted when the start returns, whether or not the new thread has
  // registered itself yet.
  ASSERT_EQ(StartRegisteredThread("ThreadWorker", [&] {
              slot = ThreadStatusSlot();
              const char* text = ThreadStatusText(slot);
              name = text ? text : "";
              running.release();
              finish.acquire();
            }),
            1);
  EXPECT_EQ(ActiveThreadCount.load(), base + 1);
  running.acquire();
  EXPECT_EQ(ActiveThreadCount.load(), base + 1);  // counted once, not again at ThreadEnter
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(name, "ThreadWorker");

  finish.release();
  EXPECT_TRUE(WaitForCount(base));
  // The slot is freed by ThreadLeave right after the count is given back.
  for (int i = 0; i < 10000 && ThreadStatusText(1) != nullptr; ++i) plat::SleepMs(1);
  EXPECT_EQ(ThreadStatusText(1), nullptr);
}

// Threads that come and go while others register take over each other's
// slots; every one sees its own name in its slot. (Under ThreadSanitizer this
// also shows that a leaving thread's clear and a new thread's text never race.)
TEST_F(ThreadRegistryTest, ThreadsComingAndGoingKeepTheirOwnSlots) {
  SetThreadDebug(1);
  const uint32_t base = ActiveThreadCount.load();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string name = "ThreadChurn" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        const uint32_t slot = ThreadEnter(name.c_str());
        const char* text = ThreadStatusText(slot);
        if (slot == 0 || ThreadStatusSlot() != slot || !text || name != text) ++wrong;
        ThreadSetStatus(slot, "busy");
        ThreadLeave();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ActiveThreadCount.load(), base);
}

}  // namespace
