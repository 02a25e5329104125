// RunProgram over posix_spawn, a pipe and waitpid on the child's own pid.
#include "panel/run_program.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with posix_spawn, its standard input and error opened on /dev/null and its
// output either sent into a close-on-exec pipe or opened on /dev/null, then reaps that one pid
// with waitpid. When output is captured, the pipe is read to its end before the wait, so a child
// that writes more than the pipe holds is not left blocked while the parent waits for it.
extern char** environ;

namespace panel {

int RunProgram(const std::string& path, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> storage{path};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into storage, which must stay alive and unchanged until posix_spawn
  // returns; argv ends with the null pointer posix_spawn requires.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    if (out) close(pipe_fds[0]), close(pipe_fds[1]);
    return -1;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    // The parent's write end is closed here, so read sees end of file once the child has exited.
    close(pipe_fds[1]);
    if (rc == 0) {
      out->clear();
      char buf[512];
      for (;;) {
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // out never grows past kProgramOutputLimit, so room is at least 0; once it is 0, reading
        // goes on but each chunk is dropped, which keeps the child writing to its end.
        size_t room = kProgramOutputLimit - out->size();
        out->append(buf, std::min(room, static_cast<size_t>(n)));
      }
    }
    close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace panel
