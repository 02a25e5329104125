// Thread start: the function runs on a new kernel thread, which carries its
// name (cut to 15 characters) in /proc, a 2 MiB stack and its own 64 KiB
// alternate signal stack; the function object is released when the thread
// ends. Thread ids are the kernel's, never 0 (the main thread's is the pid).
// Such a thread can give back the stack pages below its present depth: they
// leave the resident set, what lies above stays, and the stack can grow into
// them again; other threads give back nothing. With the arena trim tuned, an
// idle release also takes the blocks such a thread freed out of the resident
// set.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <alloca.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Writes bytes of stack below the caller's frame; -> the lowest address written.
__attribute__((noinline)) uintptr_t TouchStack(size_t bytes) {
  char* area = static_cast<char*>(alloca(bytes));
  memset(area, 0x5a, bytes);
  asm volatile("" : : "r"(area) : "memory");
  return reinterpret_cast<uintptr_t>(area);
}

// Resident pages among the whole pages of the length bytes from address (at
// most 4 MiB). Allocates nothing: a block taken here would pin the top of
// the caller's malloc arena.
size_t ResidentPages(uintptr_t address, size_t length) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t low = (address + page - 1) & ~(page - 1);
  const uintptr_t high = (address + length) & ~(page - 1);
  unsigned char in[1024];
  if (high <= low || (high - low) / page > sizeof in) return SIZE_MAX;
  if (mincore(reinterpret_cast<void*>(low), high - low, in) != 0) return SIZE_MAX;
  size_t n = 0;
  for (size_t i = 0; i < (high - low) / page; ++i) n += in[i] & 1;
  return n;
}

TEST(ReleaseUnusedStack, GivesBackThePagesBelowTheCallersDepthOnly) {
  constexpr size_t kDeep = 256 * 1024;
  struct {
    size_t before = 0, released = 0, after = 0, again = 0, stack_size = 0;
    bool above_kept = false;
  } seen;
  plat::Event done;
  ASSERT_TRUE(plat::StartThread("StackRelease", [&] {
    char above[64];
    memset(above, 0x3c, sizeof above);
    asm volatile("" : : "r"(above) : "memory");
    const uintptr_t low = TouchStack(kDeep);
    // The frame of the call below sits about where TouchStack's did: all
    // but its last pages lie wholly below it.
    const size_t below = kDeep - 4 * 4096;
    seen.before = ResidentPages(low, below);
    seen.released = plat::ReleaseUnusedStack();
    pthread_attr_t attr;  // glibc may reuse a larger cached stack
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen.stack_size);
      pthread_attr_destroy(&attr);
    }
    seen.after = ResidentPages(low, below);
    seen.above_kept = above[0] == 0x3c && above[63] == 0x3c;
    TouchStack(kDeep);  // the stack grows into the given-back pages again
    seen.again = ResidentPages(low, below);
    done.Set();
  }));
  ASSERT_TRUE(done.Wait(10000));
  EXPECT_GE(seen.before, (kDeep - 4 * 4096) / 4096 - 1);
  EXPECT_GE(seen.released, kDeep - 4 * 4096);
  EXPECT_LE(seen.released, seen.stack_size);
  EXPECT_EQ(seen.after, 0u);
  EXPECT_TRUE(seen.above_kept);
  EXPECT_EQ(seen.again, seen.before);
}

TEST(ReleaseUnusedStack, OtherThreadsGiveBackNothing) {
  EXPECT_EQ(plat::ReleaseUnusedStack(), 0u);  // the main thread
  size_t released = 1;
  std::thread other([&] {
    TouchStack(64 * 1024);
    released = plat::ReleaseUnusedStack();
  });
  other.join();
  EXPECT_EQ(released, 0u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVRIX_OWN_MALLOC 1  // the sanitizers bring their own allocator
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVRIX_OWN_MALLOC 1
#endif
#endif

// The idle release of a thread that used and freed 96 KiB in blocks of 16 KiB
// (less than glibc trims by itself on a free: the free top stays resident
// until the release) -> 0, or a line on stderr and 1.
int IdleReleaseOutcome() {
  plat::TuneArenaTrim();
  constexpr size_t kBlock = 16 * 1024;
  struct {
    size_t released = 0, resident_used = 0, resident_freed = 0;
    bool malloc_works = false;
  } seen;
  std::vector<uintptr_t> addresses;
  constexpr int kBlocks = 6;
  addresses.reserve(kBlocks);
  plat::Event done;
  if (!plat::StartThread("ArenaRelease", [&] {
        TouchStack(64 * 1024);
        std::vector<char*> blocks;
        blocks.reserve(kBlocks);
        for (int i = 0; i < kBlocks; ++i) {
          blocks.push_back(static_cast<char*>(malloc(kBlock)));
          memset(blocks.back(), i, kBlock);
          addresses.push_back(reinterpret_cast<uintptr_t>(blocks.back()));
        }
        for (uintptr_t a : addresses) seen.resident_used += ResidentPages(a, kBlock);
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) free(*it);
        seen.released = plat::ReleaseIdleThreadMemory();
        for (uintptr_t a : addresses) seen.resident_freed += ResidentPages(a, kBlock);
        void* again = malloc(kBlock);
        seen.malloc_works = again != nullptr;
        if (again) memset(again, 1, kBlock);
        free(again);
        done.Set();
      }) ||
      !done.Wait(10000)) {
    fprintf(stderr, "the thread did not run\n");
    return 1;
  }
  bool ok = seen.released >= 60u * 1024u && seen.malloc_works && seen.resident_used >= kBlocks * 3u;
#ifndef KAVRIX_OWN_MALLOC
  ok = ok && seen.resident_freed <= 2u;  // the freed top of the thread's arena went back
#endif
  if (!ok)
    fprintf(stderr, "released %zu, pages resident in use %zu, after the release %zu, malloc %s\n", seen.released,
            seen.resident_used, seen.resident_freed, seen.malloc_works ? "works" : "fails");
  return ok ? 0 : 1;
}

TEST(ReleaseIdleThreadMemory, GivesBackTheStackAndTheFreedArenaTop) {
  // In a process of its own, so that the thread's malloc arena is a fresh one
  // with glibc's own thresholds (other tests' blocks neither sit in it nor
  // have raised them).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(IdleReleaseOutcome()), testing::ExitedWithCode(0), "");
}

}  // namespace
