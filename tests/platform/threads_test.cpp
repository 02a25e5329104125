// Thread start: the function runs on a new kernel thread, which carries its
// name (cut to 15 characters) in /proc, a 2 MiB stack and its own 64 KiB
// alternate signal stack; the function object is released when the thread
// ends. Thread ids are the kernel's, never 0 (the main thread's is the pid).
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/event.h"

namespace {

struct SeenByThread {
  uint32_t tid = 0;
  std::string comm;
  stack_t alt{};
  size_t stack_size = 0;
};

TEST(StartThread, RunsOnANamedThreadWithItsOwnStacks) {
  plat::Event go, done;
  SeenByThread seen;
  ASSERT_TRUE(plat::StartThread("ThreadWDPReceive", [&] {
    go.Wait(10000);  // read what the thread sees only once the test asks
    seen.tid = plat::CurrentThreadId();
    std::getline(std::ifstream("/proc/thread-self/comm"), seen.comm);
    sigaltstack(nullptr, &seen.alt);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen.stack_size);
      pthread_attr_destroy(&attr);
    }
    done.Set();
  }));
  go.Set();
  ASSERT_TRUE(done.Wait(10000));

  EXPECT_EQ(plat::CurrentThreadId(), static_cast<uint32_t>(getpid()));
  EXPECT_NE(seen.tid, 0u);
  EXPECT_NE(seen.tid, plat::CurrentThreadId());
  EXPECT_EQ(seen.comm, "ThreadWDPReceiv");
  EXPECT_FALSE(seen.alt.ss_flags & SS_DISABLE) << "no alternate signal stack";
  EXPECT_EQ(seen.alt.ss_size, 64u * 1024u);
  EXPECT_GE(seen.stack_size, 2u * 1024u * 1024u);
}

TEST(StartThread, UnnamedThreadRunsAndReleasesItsFunction) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(plat::StartThread(nullptr, [token, &ran] { ran = true; }));
  const uint32_t start = plat::TickMs();
  while (!(ran && token.use_count() == 1) && plat::TickMs() - start < 10000) plat::SleepMs(1);
  EXPECT_TRUE(ran);
  EXPECT_EQ(token.use_count(), 1) << "the thread's copy of the function is freed when it ends";
}

}  // namespace
