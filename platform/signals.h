// Console control events and unhandled faults as signals.
// SIGINT = Ctrl-C (event 0), SIGQUIT = Ctrl-Break (1), SIGHUP = console close (2),
// SIGTERM = system shutdown (6), taken synchronously by the thread that waits
// for them (BlockConsoleSignals, TakeConsoleSignal). SIGPIPE is ignored: a
// peer that closes shows up as a failed send. SIGSEGV, SIGBUS, SIGILL, SIGFPE
// and SIGABRT (and an uncaught C++ exception, through std::terminate) go to the
// fault handler, which runs on the thread's alternate stack and must not
// return.
#pragma once
#include <cstdint>

namespace plat {

enum ConsoleEvent : uint32_t {
  kCtrlCEvent = 0,
  kCtrlBreakEvent = 1,
  kCloseEvent = 2,
  kLogoffEvent = 5,
  kShutdownEvent = 6,
};

// handler(event) is called by TakeConsoleSignal on the thread that takes the
// signal; on a thread that has not blocked the console signals (one a library
// started before BlockConsoleSignals) it runs in signal context. Either way it
// may only store to atomics.
void InstallConsoleHandler(int (*handler)(uint32_t event));

// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread. Called
// first in main, before any thread exists, every thread started later
// inherits the mask: a console signal sent to the process then stays pending
// for it until TakeConsoleSignal takes it, whichever threads end or sit in a
// blocking call meanwhile. Programs the process starts get an empty mask
// (SpawnDetached).
void BlockConsoleSignals();

// Waits up to ms milliseconds (0: only looks) for a console signal pending for
// the process or the calling thread, which must have them blocked, and gives
// its event to the console handler. True when one was taken.
bool TakeConsoleSignal(uint32_t ms);

// handler(signal number) runs in signal context on the faulting thread.
void InstallFaultHandler(void (*handler)(int sig));

}  // namespace plat
