// Console events taken synchronously (with a sigaction fallback) and the
// sigaction wiring of faults.
#include "platform/signals.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "platform/threads.h"

namespace plat {
namespace {

constexpr int kConsoleSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

int (*console_handler)(uint32_t) = nullptr;
void (*fault_handler)(int) = nullptr;

sigset_t ConsoleSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kConsoleSignals) sigaddset(&set, sig);
  return set;
}

void OnConsoleSignal(int sig) {
  uint32_t event = kCtrlCEvent;
  switch (sig) {
    case SIGINT: event = kCtrlCEvent; break;
    case SIGQUIT: event = kCtrlBreakEvent; break;
    case SIGHUP: event = kCloseEvent; break;
    case SIGTERM: event = kShutdownEvent; break;
    default: return;
  }
  if (console_handler) console_handler(event);
}

void OnFault(int sig) {
  if (fault_handler) fault_handler(sig);
  // The handler must not return; if it does, die with the default action.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallConsoleHandler(int (*handler)(uint32_t event)) {
  console_handler = handler;
  struct sigaction sa{};
  sa.sa_handler = OnConsoleSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kConsoleSignals) sigaction(sig, &sa, nullptr);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

void BlockConsoleSignals() {
  const sigset_t set = ConsoleSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TakeConsoleSignal(uint32_t ms) {
  const sigset_t set = ConsoleSignalSet();
  const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  siginfo_t info;
  // EINTR (a handled signal of another kind) ends the wait early: the caller
  // looks again at its next step.
  const int sig = sigtimedwait(&set, &info, &wait);
  if (sig <= 0) return false;
  OnConsoleSignal(sig);
  return true;
}

void InstallFaultHandler(void (*handler)(int sig)) {
  fault_handler = handler;
  InstallAltStack();
  struct sigaction sa{};
  sa.sa_handler = OnFault;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  std::set_terminate([] { abort(); });
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace plat
