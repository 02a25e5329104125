// Running a helper program (systemctl) to its end: an argument vector, never a
// shell string; standard input and error on /dev/null; standard output either
// captured (bounded) or discarded. Waits for that one child only.
#pragma once
#include <string>
#include <vector>

namespace panel {

// Largest part of a program's output that is kept; the rest is read and dropped.
inline constexpr size_t kProgramOutputLimit = 4096;

// Runs path with argv {path, args...} and waits for it: its exit status
// (0 to 255), or -1 when it could not be started or ended by a signal. out,
// when given, receives up to kProgramOutputLimit bytes of its standard output.
int RunProgram(const std::string& path, const std::vector<std::string>& args,
               std::string* out = nullptr);

}  // namespace panel
