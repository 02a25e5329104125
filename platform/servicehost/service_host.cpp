// The service host's run: stop signals are blocked from the start, so one that
// arrives while the gateway is being started is held and passed on as soon as
// it runs; the gateway gets the default dispositions and an empty mask.
#include "platform/servicehost/service_host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace servicehost {
namespace {

constexpr const char* kGatewayPrograms[] = {"KAVRIXS64", "KAVRIXS", "KAVRIXS-WTLS"};
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return kNoGatewayStatus;
}

}  // namespace

std::string ChooseGatewayProgram(const std::string& program_dir) {
  for (const char* name : kGatewayPrograms) {
    std::string path = program_dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

int RunServiceHost(const std::string& program_dir) {
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : kStopSignals) sigaddset(&waited, sig);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, nullptr);

  const std::string program = ChooseGatewayProgram(program_dir);
  if (program.empty()) {
    std::fprintf(stderr, "KAVRIXNT: no gateway program in %s\n", program_dir.c_str());
    return kNoGatewayStatus;
  }
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return kNoGatewayStatus;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &waited);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t child = -1;
  int rc = posix_spawn(&child, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "KAVRIXNT: cannot start %s: error %d\n", program.c_str(), rc);
    return kNoGatewayStatus;
  }

  for (;;) {
    // The child's end is also looked for after each second without a signal,
    // in case its SIGCHLD merged with an earlier one.
    timespec step{1, 0};
    siginfo_t info;
    int sig = sigtimedwait(&waited, &info, &step);
    if (sig > 0 && sig != SIGCHLD) kill(child, sig);
    int status = 0;
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return StatusOf(status);
    if (done < 0 && errno != EINTR) return kNoGatewayStatus;
  }
}

}  // namespace servicehost
