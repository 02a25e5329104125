// posix_spawn without a shell; fork and execve for a start as another account
// (posix_spawn cannot change the ids).
#include "platform/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

extern char** environ;

namespace plat {
namespace {

// argv {path, args...} over storage, which must outlive it.
std::vector<char*> ArgvOf(const std::string& path, const std::vector<std::string>& args,
                          std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// Closes every descriptor from 3 up except keep.
void CloseAllBut(int keep) {
  auto close_from_to = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    struct rlimit limit {};
    const rlim_t most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = first; fd <= last && fd < most; ++fd) close(static_cast<int>(fd));
  };
  close_from_to(3, static_cast<unsigned>(keep) - 1);
  close_from_to(static_cast<unsigned>(keep) + 1, ~0U);
}

// The child's part of SpawnDetachedAs, between fork and execve: only calls
// that are safe after fork in a threaded process. On a failure the errno
// value goes to report and the child ends.
[[noreturn]] void BecomeAndExec(const char* path, char* const* argv, char* const* envp, const SpawnAccount& account,
                                int report) {
  int err = 0;
  auto fail = [&](int value) {
    err = value;
    while (write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(127);
  };
  setsid();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(null, fd) < 0) fail(errno);
  if (null > 2) close(null);
  CloseAllBut(report);
  // Groups first, then the group, then the user: once the user is given up
  // nothing else could be changed.
  if (geteuid() == 0 && setgroups(0, nullptr) != 0) fail(errno);
  if (setgid(account.gid) != 0) fail(errno);
  if (setuid(account.uid) != 0) fail(errno);
  if (getuid() != account.uid || geteuid() != account.uid || getgid() != account.gid ||
      getegid() != account.gid)
    fail(EPERM);
  if (account.uid != 0 && setuid(0) == 0) fail(EPERM);
  if (chdir("/") != 0) fail(errno);
  execve(path, argv, envp);
  fail(errno);
  _exit(127);
}

}  // namespace

bool SpawnDetached(const std::string& path, const std::vector<std::string>& args, pid_t* pid_out) {
  if (access(path.c_str(), X_OK) != 0) return false;
  std::vector<std::string> storage;
  std::vector<char*> argv = ArgvOf(path, args, storage);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The starter blocks the console signals (its main loop takes them); the
  // program starts with none blocked, or it would never see a stop.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == 0 && pid_out) *pid_out = pid;
  return rc == 0;
}

bool SpawnDetachedAs(const std::string& path, const std::vector<std::string>& args, const SpawnAccount& account,
                     pid_t* pid_out) {
  if (account.uid == static_cast<uid_t>(-1) || account.gid == static_cast<gid_t>(-1)) {
    errno = EINVAL;
    return false;
  }
  // Everything the child uses is made before the fork.
  std::vector<std::string> storage;
  std::vector<char*> argv = ArgvOf(path, args, storage);
  std::vector<std::string> env_storage = account.env;
  std::vector<char*> envp;
  for (std::string& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The child reports a failure before its execve on a pipe that the
  // execve closes: nothing to read means the program runs.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  // Its writing end must stay clear of the standard streams the child sets.
  if (report[1] < 3) {
    const int moved = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    close(report[1]);
    report[1] = moved;
    if (moved < 0) {
      close(report[0]);
      return false;
    }
  }
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    errno = err;
    return false;
  }
  if (pid == 0) {
    close(report[0]);
    BecomeAndExec(storage[0].c_str(), argv.data(), envp.data(), account, report[1]);
  }
  close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n != 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = n == static_cast<ssize_t>(sizeof err) ? err : EIO;
    return false;
  }
  if (pid_out) *pid_out = pid;
  return true;
}

void ReapChildren() {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace plat
