// Detached pthreads with an alternate signal stack each, and the return of a
// waiting thread's unused stack pages.
#include "platform/threads.h"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {
namespace {

constexpr size_t kStackSize = kThreadStackSize;
constexpr size_t kAltStackSize = kThreadAltStackSize;
// Bytes below ReleaseUnusedStack's frame address that are never given back.
constexpr uintptr_t kReleaseMargin = 1024;

// The alternate stack lives as long as its thread; freed at thread exit.
struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(mem, kAltStackSize);
  }
};
thread_local AltStack alt_stack;

// Set on the threads StartThread made: their stacks are plain mappings of
// their own (the main thread's grows on demand, and foreign threads' are none
// of this code's business). stack_low: lowest usable address, found once.
thread_local bool started_here = false;
thread_local uintptr_t stack_low = 0;
thread_local uintptr_t stack_high = 0;

struct StartBlock {
  std::function<void()> fn;
  char name[16] = "";
};

void* ThreadMain(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  // Named from inside: a detached thread may have ended, and its id been
  // freed, before the starter could name it.
  if (block->name[0]) pthread_setname_np(pthread_self(), block->name);
  started_here = true;
  InstallAltStack();
  block->fn();
  return nullptr;
}

}  // namespace

void InstallAltStack() {
  if (alt_stack.mem) return;
  // A mapping of its own rather than a block of the thread's malloc arena:
  // untouched, it takes no memory, and it leaves no 64 KiB gap between the
  // small blocks the threads keep in the arena.
  void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  alt_stack.mem = mem;
  stack_t ss{};
  ss.ss_sp = alt_stack.mem;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  sigaltstack(&ss, nullptr);
}

bool StartThread(const char* name, std::function<void()> fn) {
  auto block = std::make_unique<StartBlock>();
  block->fn = std::move(fn);
  if (name) {
    strncpy(block->name, name, sizeof block->name - 1);
    block->name[sizeof block->name - 1] = 0;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadMain, block.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  block.release();  // owned by the new thread now
  return true;
}

// Not inlined, so that its frame lies below every frame of its caller.
__attribute__((noinline)) size_t ReleaseUnusedStack() {
  if (!started_here) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (stack_low == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* base = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || base == nullptr) return 0;
    stack_low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
    stack_high = reinterpret_cast<uintptr_t>(base) + size;
  }
  // The frame address is the real stack's even where a sanitizer keeps
  // locals elsewhere; the margin covers this frame's own locals, the red
  // zone below it and the system call's wrapper.
  const uintptr_t depth = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (depth <= stack_low + kReleaseMargin || depth > stack_high) return 0;
  const uintptr_t end = (depth - kReleaseMargin) & ~(page - 1);
  if (end <= stack_low) return 0;
  const size_t length = end - stack_low;
  if (madvise(reinterpret_cast<void*>(stack_low), length, MADV_DONTNEED) != 0) return 0;
  return length;
}

void TuneArenaTrim() { mallopt(M_TOP_PAD, 0); }

size_t ReleaseIdleThreadMemory() {
  const size_t released = ReleaseUnusedStack();
  // Through volatile pointers, so that the pairs are not optimised away. The
  // second lies above the first, next to the free top: freed in this order,
  // the first free joins the top, the second makes it large enough to trim.
  void* volatile low = malloc(kIdleTrimBlock);
  void* volatile high = malloc(kIdleTrimBlock);
  free(high);
  free(low);
  return released;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace plat
