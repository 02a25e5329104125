// Writing INI keys the way the private-profile functions write them, for the
// control panel's pages: the first matching key's line becomes "Key=Value", a
// new key follows the last non-blank line of its section, a missing section is
// appended, and "no value" deletes the key. Every other line stays byte for
// byte; written lines end in CR LF. The whole file is written to a temporary
// file beside it and renamed over it, so a reader (the gateway's settings
// threads) sees the old file or the new one, never half of one. The file keeps
// its mode and owner; a new file is created readable by its owner only, since
// it holds the RADIUS secret and the upstream proxy password. A symbolic link
// stays in place (the file it names is replaced); a write that changes nothing
// leaves the file untouched. One writer per file (the panel's single thread).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace plat {

// One key write: the value, or nullopt to delete the key.
struct IniChange {
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

// How a writer with raised rights meets the file. With no_follow a file
// that is a symbolic link is refused (ELOOP) and never followed: the file is
// read through a descriptor opened without following links and replaced under
// its own name. With owner set, a file owned by another account is refused
// (EPERM), and a file the write creates is given to owner. Nothing is written
// on a refusal.
struct IniWriteRule {
  bool no_follow = false;
  std::optional<uid_t> owner;
};

// Mode of a settings file that a write creates.
inline constexpr unsigned kIniNewFileMode = 0600;

// True when the change can be written: section and key not empty, no CR, LF
// or NUL anywhere, no "=" in the key, no "]" in the section, and a key that
// does not begin with "[" or ";" (it would read back as something else).
bool IniChangeValid(const IniChange& change);

// The text after applying the changes in order (pure, no file access).
// Changes that are not valid are skipped.
std::string IniApplyChanges(std::string_view text, const std::vector<IniChange>& changes);

// Applies the changes to the file in one replacement: 0, or an errno value
// (EINVAL when a change is not valid; nothing is written then). A missing
// file is created; a file that exists but cannot be read is left alone.
int IniWriteAll(const std::string& path, const std::vector<IniChange>& changes);
int IniWriteAll(const std::string& path, const std::vector<IniChange>& changes, const IniWriteRule& rule);

// One key: value, or nullopt to delete it. Same result as IniWriteAll.
int IniWrite(const std::string& path, std::string_view section, std::string_view key,
             std::optional<std::string_view> value);

}  // namespace plat
