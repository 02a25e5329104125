// Detached pthreads with an alternate signal stack each.
#include "platform/threads.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {
namespace {

constexpr size_t kStackSize = 2 * 1024 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;

// The alternate stack lives as long as its thread; freed at thread exit.
struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (!mem) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    free(mem);
  }
};
thread_local AltStack alt_stack;

struct StartBlock {
  std::function<void()> fn;
  char name[16] = "";
};

void* ThreadMain(void* arg) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(arg));
  // Named from inside: a detached thread may have ended, and its id been
  // freed, before the starter could name it.
  if (block->name[0]) pthread_setname_np(pthread_self(), block->name);
  InstallAltStack();
  block->fn();
  return nullptr;
}

}  // namespace

void InstallAltStack() {
  if (alt_stack.mem) return;
  alt_stack.mem = malloc(kAltStackSize);
  if (!alt_stack.mem) return;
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

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace plat
