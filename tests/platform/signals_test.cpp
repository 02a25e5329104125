// Signals as console events and faults. Console: SIGINT, SIGQUIT, SIGHUP and
// SIGTERM reach the handler as events 0, 1, 2 and 6, a blocking read survives
// them (restarted), and SIGPIPE is ignored; checked in process with the old
// dispositions restored. Blocked before any thread starts, every one sent to
// the process many times is taken by the waiting thread while other threads
// end or sit in raw system calls (in a child); a program spawned by a thread
// that blocks them starts with none blocked. Faults: each real fault (protected page, trap, abort,
// stack overflow and uncaught exception on a started thread) reaches the
// handler with its signal number in a child that ends with status 220; a
// handler that returns leaves the default action to end the process.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/spawn.h"
#include "platform/threads.h"

namespace {

// --- console events ---------------------------------------------------------

std::atomic<int> last_event{-1};
std::atomic<int> event_count{0};

int RecordEvent(uint32_t event) {
  last_event = static_cast<int>(event);
  ++event_count;
  return 1;
}

class ConsoleSignals : public ::testing::Test {
 protected:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};
  void SetUp() override {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    last_event = -1;
    event_count = 0;
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  struct sigaction saved_[std::size(kSignals)]{};
};

TEST_F(ConsoleSignals, FourSignalsBecomeEventsAndSigpipeIsIgnored) {
  plat::InstallConsoleHandler(RecordEvent);
  struct Case {
    int sig;
    int event;
  };
  const Case cases[] = {{SIGINT, plat::kCtrlCEvent},
                        {SIGQUIT, plat::kCtrlBreakEvent},
                        {SIGHUP, plat::kCloseEvent},
                        {SIGTERM, plat::kShutdownEvent}};
  int count = 0;
  for (const Case& c : cases) {
    last_event = -1;
    ASSERT_EQ(raise(c.sig), 0);
    EXPECT_EQ(last_event.load(), c.event) << strsignal(c.sig);
    EXPECT_EQ(event_count.load(), ++count);
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE) << "a write to a closed pipe fails instead of killing";
  close(fds[1]);
  EXPECT_EQ(event_count.load(), count) << "SIGPIPE is no console event";
}

// True once the thread is blocked in read(2) (syscall 0 on x86_64).
bool BlockedInRead(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  return (in >> nr) && nr == "0";
}

TEST_F(ConsoleSignals, BlockingReadIsRestartedAfterAnEvent) {
  plat::InstallConsoleHandler(RecordEvent);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pthread_t reader = pthread_self();
  const pid_t reader_tid = static_cast<pid_t>(plat::CurrentThreadId());
  std::thread signaller([&] {
    const uint32_t start = plat::TickMs();
    while (!BlockedInRead(reader_tid) && plat::TickMs() - start < 5000) plat::SleepMs(1);
    pthread_kill(reader, SIGTERM);
    while (event_count == 0 && plat::TickMs() - start < 10000) plat::SleepMs(1);
    if (write(fds[1], "x", 1) != 1) ADD_FAILURE() << "pipe write";
  });
  char c = 0;
  const ssize_t n = read(fds[0], &c, 1);
  const int err = errno;
  signaller.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(n, 1) << "read ended by the signal: " << strerror(err);
  EXPECT_EQ(last_event.load(), plat::kShutdownEvent);
}

// The console signals a SigBlk or SigPnd line of /proc/<pid>/status holds,
// as a mask of their numbers (bit n - 1 for signal n).
uint64_t ConsoleBits(uint64_t mask) {
  uint64_t bits = 0;
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) bits |= mask & (uint64_t{1} << (sig - 1));
  return bits;
}

uint64_t StatusMask(const std::string& status_path, const std::string& field) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return ~uint64_t{0};
}

// In a child: the mask first, then threads that sit in a raw system call
// (never back in any library code) and threads that keep starting and ending;
// each console signal sent to the process 100 times, one after the other, is
// taken by the main thread with its event, and no other thread took one.
void TakeEachSignalBesideBusyThreads() {
  plat::BlockConsoleSignals();
  plat::InstallConsoleHandler(RecordEvent);
  for (int i = 0; i < 4; ++i)
    plat::StartThread("RawWait", [] { syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0); });
  static std::atomic<bool> churn{true};
  plat::StartThread("Churn", [] {
    while (churn) {
      std::thread([] { plat::SleepMs(1); }).join();
    }
  });
  struct Case {
    int sig;
    int event;
  } const cases[] = {{SIGINT, plat::kCtrlCEvent},
                     {SIGQUIT, plat::kCtrlBreakEvent},
                     {SIGHUP, plat::kCloseEvent},
                     {SIGTERM, plat::kShutdownEvent}};
  int taken = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < 100; ++round) {
      last_event = -1;
      kill(getpid(), c.sig);
      if (!plat::TakeConsoleSignal(5000) || last_event != c.event) {
        fprintf(stderr, "signal %d, round %d: event %d\n", c.sig, round, last_event.load());
        _exit(1);
      }
      ++taken;
    }
  }
  churn = false;
  if (event_count != taken) {
    fprintf(stderr, "%d events for %d signals taken\n", event_count.load(), taken);
    _exit(2);
  }
  if (plat::TakeConsoleSignal(0)) _exit(3);
  fprintf(stderr, "taken %d;", taken);
  _exit(0);
}

TEST_F(ConsoleSignals, BlockedSignalsAreTakenByTheWaitingThreadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TakeEachSignalBesideBusyThreads(), ::testing::ExitedWithCode(0), "taken 400;");
}

TEST_F(ConsoleSignals, SpawnedProgramStartsWithNoSignalBlocked) {
  sigset_t console, saved;
  sigemptyset(&console);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&console, sig);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &console, &saved), 0);
  pid_t pid = -1;
  const bool started = plat::SpawnDetached("/bin/sleep", {"30"}, &pid);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(started);
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  const uint64_t blocked = StatusMask(status, "SigBlk");
  const uint64_t starter = StatusMask("/proc/self/task/" + std::to_string(plat::CurrentThreadId()) + "/status",
                                      "SigBlk");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(blocked, 0u) << "SigBlk of the spawned program";
  EXPECT_EQ(ConsoleBits(starter), 0u) << "the starter's mask is back as it was";
}

// --- faults -----------------------------------------------------------------

// The fault handler of the children: names the signal on stderr (two digits)
// and ends the process the way the exception report does.
void ReportAndExit(int sig) {
  char msg[] = "fault ??;";
  msg[6] = static_cast<char>('0' + sig / 10);
  msg[7] = static_cast<char>('0' + sig % 10);
  if (write(2, msg, sizeof msg - 1) < 0) _exit(221);
  _exit(220);
}

void ReturnFromHandler(int) {}

void NoCoreFiles() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

void WriteToProtectedPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(3);
  *static_cast<volatile int*>(page) = 1;
}

void Trap() { __builtin_trap(); }

void Abort() { abort(); }

void RaiseBus() { raise(SIGBUS); }

void RaiseFpe() { raise(SIGFPE); }

std::atomic<bool> keep_recursing{true};

int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!keep_recursing) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// Runs fn on a started thread and waits for the process to end.
[[noreturn]] void OnThreadAndWait(void (*fn)()) {
  if (!plat::StartThread("FaultyThread", fn)) _exit(4);
  for (;;) plat::SleepMs(100);
}

void OverflowThreadStack() {
  OnThreadAndWait([] { Recurse(0); });
}

void UncaughtExceptionOnThread() {
  OnThreadAndWait([] { throw std::runtime_error("uncaught"); });
}

class FaultSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FaultSignals, EachFaultReachesTheHandlerAndEndsWith220) {
  struct Case {
    const char* what;
    void (*fault)();
    int sig;
  };
  const Case cases[] = {
      {"write to a protected page", WriteToProtectedPage, SIGSEGV},
      {"trap instruction", Trap, SIGILL},
      {"abort", Abort, SIGABRT},
      {"bus error", RaiseBus, SIGBUS},
      {"arithmetic fault", RaiseFpe, SIGFPE},
      {"stack overflow on a started thread", OverflowThreadStack, SIGSEGV},
      {"uncaught exception on a started thread", UncaughtExceptionOnThread, SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = "fault " + std::to_string(c.sig / 10) + std::to_string(c.sig % 10) + ";";
    EXPECT_EXIT(
        {
          NoCoreFiles();
          plat::InstallFaultHandler(ReportAndExit);
          c.fault();
          _exit(5);  // the fault did not happen
        },
        ::testing::ExitedWithCode(220), report);
  }
}

TEST_F(FaultSignals, HandlerThatReturnsLeavesTheDefaultAction) {
  EXPECT_EXIT(
      {
        NoCoreFiles();
        plat::InstallFaultHandler(ReturnFromHandler);
        WriteToProtectedPage();
        _exit(5);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
