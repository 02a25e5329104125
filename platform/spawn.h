// Starting a program without waiting for it: a real argument vector (no shell),
// a session of its own (a terminal Ctrl-C to the starter does not reach it),
// standard streams on /dev/null, no inherited descriptors (everything the
// system opens is close-on-exec) and no signal blocked, whatever the starting
// thread blocks. Finished children are reaped by
// ReapChildren, which the starter calls from a periodic thread.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace plat {

// Starts path with argv {path, args...}; true when the program was started,
// false when it is missing or not executable. pid, when given, receives the
// child's process id (the program has been executed when this returns).
bool SpawnDetached(const std::string& path, const std::vector<std::string>& args = {},
                   pid_t* pid = nullptr);

// The account a program is started as by SpawnDetachedAs: its user and its
// group, no supplementary group, and the whole environment it gets
// ("NAME=value" entries; nothing of the starter's).
struct SpawnAccount {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<std::string> env;
};

// SpawnDetached as account: the child drops its supplementary groups (when
// it runs as root), takes the account's group and then its user, checks that
// every id is the account's, changes to "/", gets default signal handling and
// an empty signal mask, and only then executes path (found as the account
// finds it). No descriptor but the standard streams reaches the program.
// True when the program was executed; false when any step failed (errno
// set), and then nothing of path ran.
bool SpawnDetachedAs(const std::string& path, const std::vector<std::string>& args, const SpawnAccount& account,
                     pid_t* pid = nullptr);

// Collects every finished child without waiting.
void ReapChildren();

}  // namespace plat
