// Thread start. Every thread is detached, has an explicit 2 MiB stack, its own
// alternate signal stack (so the fault report can run after a stack overflow)
// and a name visible in /proc/<pid>/task/*/comm (cut to 15 characters).
// A thread that waits long for work can give back the stack pages its earlier
// work touched below its present depth.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace plat {

// Starts fn on a new detached thread; false when the thread could not be made.
bool StartThread(const char* name, std::function<void()> fn);

// Gives the calling thread an alternate signal stack (done by StartThread for
// its threads; the main thread calls it once at start).
void InstallAltStack();

// Gives the pages of the calling thread's stack that lie wholly below its
// present depth (less 1 KiB of margin) back to the system: they hold
// nothing live, and read as zeros when the stack grows into them again. Only
// on threads started by StartThread; elsewhere nothing. -> bytes given back
// (the range advised; 0 when none).
size_t ReleaseUnusedStack();

// Free top of a malloc arena that malloc gives back at once, down to the last
// page, when a free leaves this much or more there (after TuneArenaTrim).
inline constexpr size_t kArenaTrimBytes = 64 * 1024;

// Sets malloc so (no padding kept, the threshold above). Process-wide; once,
// before the threads that should keep no free arena top.
void TuneArenaTrim();

// Gives back what a thread that waits for work holds for nothing: its unused
// stack pages (ReleaseUnusedStack) and, with TuneArenaTrim in force, the free
// top of the malloc arena it allocates from (one block of kArenaTrimBytes
// taken and freed: the taking merges the arena's small free blocks into the
// top, the freeing trims it). -> stack bytes given back.
size_t ReleaseIdleThreadMemory();

// Kernel thread id of the calling thread (never 0).
uint32_t CurrentThreadId();

}  // namespace plat
