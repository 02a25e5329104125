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

// Collects every finished child without waiting.
void ReapChildren();

}  // namespace plat
