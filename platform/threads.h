// Thread start. Every thread is detached, has an explicit 2 MiB stack, its own
// alternate signal stack (so the fault report can run after a stack overflow)
// and a name visible in /proc/<pid>/task/*/comm (cut to 15 characters).
#pragma once
#include <cstdint>
#include <functional>

namespace plat {

// Starts fn on a new detached thread; false when the thread could not be made.
bool StartThread(const char* name, std::function<void()> fn);

// Gives the calling thread an alternate signal stack (done by StartThread for
// its threads; the main thread calls it once at start).
void InstallAltStack();

// Kernel thread id of the calling thread (never 0).
uint32_t CurrentThreadId();

}  // namespace plat
