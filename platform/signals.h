// Console control events and unhandled faults as signals.
// SIGINT = Ctrl-C (event 0), SIGQUIT = Ctrl-Break (1), SIGHUP = console close (2),
// SIGTERM = system shutdown (6). SIGPIPE is ignored: a peer that closes shows up
// as a failed send. SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (and an
// uncaught C++ exception, through std::terminate) go to the fault handler,
// which runs on the thread's alternate stack and must not return.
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

// handler(event) runs in signal context: it may only store to atomics.
void InstallConsoleHandler(int (*handler)(uint32_t event));

// handler(signal number) runs in signal context on the faulting thread.
void InstallFaultHandler(void (*handler)(int sig));

}  // namespace plat
