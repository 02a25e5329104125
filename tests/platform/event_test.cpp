// Events as worker queues and WTP waiters use them. Auto-reset: a Set made
// before the Wait is kept, one Wait consumes it, and of two waiters exactly one
// is released by one Set. Manual-reset: one Set releases every blocked waiter
// and stays set until Reset. A Wait that is not signalled lasts its time-out.
// A released waiter may free the event at once (checked under the sanitizers).
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

// Polls cond every millisecond for up to limit_ms; true once it holds.
template <typename Cond>
bool PollFor(Cond cond, uint32_t limit_ms = 5000) {
  const uint32_t start = plat::TickMs();
  while (!cond()) {
    if (plat::TickMs() - start >= limit_ms) return cond();
    plat::SleepMs(1);
  }
  return true;
}

TEST(Event, SignalStateWithoutWaitingThreads) {
  struct Case {
    const char* what;
    plat::Event::Kind kind;
    bool initially_set;
    int sets;           // Set calls before the waits
    bool expected[3];   // results of three Wait(0) in a row
  };
  using plat::Event;
  const Case cases[] = {
      {"auto-reset starts clear", Event::AutoReset, false, 0, {false, false, false}},
      {"auto-reset Set before Wait is kept for one Wait", Event::AutoReset, false, 1, {true, false, false}},
      {"auto-reset Sets do not add up", Event::AutoReset, false, 3, {true, false, false}},
      {"auto-reset initially set", Event::AutoReset, true, 0, {true, false, false}},
      {"manual-reset starts clear", Event::ManualReset, false, 0, {false, false, false}},
      {"manual-reset stays set", Event::ManualReset, false, 1, {true, true, true}},
      {"manual-reset initially set", Event::ManualReset, true, 0, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event e(c.kind, c.initially_set);
    for (int i = 0; i < c.sets; ++i) e.Set();
    for (bool expected : c.expected) EXPECT_EQ(e.Wait(0), expected);
    e.Set();
    e.Reset();
    EXPECT_FALSE(e.Wait(0)) << "Reset clears";
  }
}

TEST(Event, AutoResetReleasesExactlyOneOfTwoWaiters) {
  plat::Event e(plat::Event::AutoReset);
  std::atomic<int> released{0};
  std::atomic<int> timed_out{0};
  auto waiter = [&] { (e.Wait(1000) ? released : timed_out)++; };
  std::thread a(waiter), b(waiter);
  e.Set();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
}

TEST(Event, SetWakesABlockedWaiterAtOnce) {
  for (plat::Event::Kind kind : {plat::Event::AutoReset, plat::Event::ManualReset}) {
    plat::Event e(kind);
    std::atomic<bool> waiting{false};
    std::thread setter([&] {
      PollFor([&] { return waiting.load(); });
      plat::SleepMs(5);  // let the waiter block
      e.Set();
    });
    const uint32_t start = plat::TickMs();
    waiting = true;
    EXPECT_TRUE(e.Wait(30000));
    EXPECT_LT(plat::TickMs() - start, 10000u);
    setter.join();
  }
}

TEST(Event, ManualResetWakesEveryWaiterAndStaysSet) {
  constexpr int kWaiters = 6;
  plat::Event e(plat::Event::ManualReset);
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      ++started;
      if (e.Wait(20000)) ++released;
    });
  ASSERT_TRUE(PollFor([&] { return started.load() == kWaiters; }));
  plat::SleepMs(5);  // let them block in Wait
  e.Set();
  // Every waiter returns long before its time-out: one Set woke them all.
  EXPECT_TRUE(PollFor([&] { return released.load() == kWaiters; }, 5000)) << released.load();
  for (int i = 0; i < kWaiters; ++i) e.Set();  // frees stragglers should the check above fail
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, ReleasedWaiterMayFreeTheEventAtOnce) {
  std::atomic<plat::Event*> slot{nullptr};
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop)
      if (plat::Event* e = slot.exchange(nullptr)) e->Set();
  });
  std::atomic<int> spin{0};
  for (int round = 0; round < 20000; ++round) {
    auto* e = new plat::Event(round % 2 ? plat::Event::AutoReset : plat::Event::ManualReset);
    slot = e;
    for (int i = 0; i < round % 64; ++i) spin.fetch_add(1, std::memory_order_relaxed);  // vary the race
    const bool released = e->Wait(10000);
    if (!released) {
      ADD_FAILURE() << "round " << round;
      slot = nullptr;
      break;  // leaks e: the setter may yet reach it
    }
    delete e;  // the setter may still be inside Set
  }
  stop = true;
  setter.join();
}

TEST(Event, WaitLastsItsTimeOut) {
  for (plat::Event::Kind kind : {plat::Event::AutoReset, plat::Event::ManualReset}) {
    plat::Event e(kind);
    const uint32_t start = plat::TickMs();
    EXPECT_FALSE(e.Wait(50));
    EXPECT_GE(plat::TickMs() - start, 50u);
  }
}

// WakeWord: a word set before the wait is found at once; a wait that is not
// signalled lasts its time-out; a sleeping waiter is woken by Set and sees
// what the setter wrote before; a stray wake-up of a word that is not set
// does not end the wait; Clear makes the word usable again.
TEST(WakeWord, SetWaitTimeOutAndStrayWakeUps) {
  plat::WakeWord word;
  EXPECT_FALSE(word.IsSet());
  const uint32_t start = plat::TickMs();
  EXPECT_FALSE(word.Wait(50));
  EXPECT_GE(plat::TickMs() - start, 50u);
  word.Set();
  EXPECT_TRUE(word.IsSet());
  EXPECT_TRUE(word.Wait(0));
  word.Clear();
  EXPECT_FALSE(word.Wait(0));

  int handed = 0;
  int seen = 0;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    if (!word.Wait(10000)) return;
    seen = handed;  // written before the word was set
    woke = true;
  });
  plat::SleepMs(50);
  plat::WakeWord::WakeAt(&word);  // a stray call: the word is not set
  plat::SleepMs(50);
  EXPECT_FALSE(woke.load());
  handed = 42;
  void* address = word.Mark();
  if (address) plat::WakeWord::WakeAt(address);
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(seen, 42);
}

}  // namespace
