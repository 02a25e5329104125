// sigaction wiring for console events and faults.
#include "platform/signals.h"

#include <csignal>
#include <cstdlib>
#include <exception>

#include "platform/threads.h"

namespace plat {
namespace {

int (*console_handler)(uint32_t) = nullptr;
void (*fault_handler)(int) = nullptr;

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
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(sig, &sa, nullptr);
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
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
