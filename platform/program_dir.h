// Where the running program lives. Every program of the system finds its
// settings, logs and sibling programs in the directory of its own executable.
// Tests may point the directory elsewhere before anything reads it.
#pragma once
#include <string>

namespace plat {

// Full path of the running executable (symlinks resolved), "" when unknown.
std::string ProgramPath();

// Directory of the running executable with a trailing "/"; "" when unknown.
const std::string& ProgramDir();

// Test seam: makes ProgramDir() return dir (a trailing "/" is added when missing).
void SetProgramDirForTest(const std::string& dir);

}  // namespace plat
