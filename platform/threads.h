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

// The stack of every thread StartThread makes, and its alternate signal stack
// (a mapping of its own, taken when the thread starts).
inline constexpr size_t kThreadStackSize = 2 * 1024 * 1024;
inline constexpr size_t kThreadAltStackSize = 64 * 1024;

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

// Sets malloc to keep no padding above the free top of an arena when it trims
// one (M_TOP_PAD 0), so that a trim gives the whole free top back. Costs
// nothing on the way of a request: when a trim happens stays as it was.
// Process-wide; once, before the threads whose arenas should be trimmed so.
void TuneArenaTrim();

// Two blocks of this size, taken and freed by an idle thread, have its arena's
// free top trimmed: each is under glibc's mmap threshold (128 KiB, so they
// come from the arena), together they pass its trim threshold (128 KiB),
// which glibc checks when a large block is freed next to the free top.
inline constexpr size_t kIdleTrimBlock = 96 * 1024;

// Gives back what a thread that waits for work holds for nothing: its unused
// stack pages (ReleaseUnusedStack) and the free top of the malloc arena it
// allocates from (two blocks of kIdleTrimBlock taken and freed: the taking
// merges the arena's small free blocks, the freeing trims the top; after
// malloc has raised its thresholds for large blocks the top may stay).
// -> stack bytes given back.
size_t ReleaseIdleThreadMemory();

// Kernel thread id of the calling thread (never 0).
uint32_t CurrentThreadId();

}  // namespace plat
