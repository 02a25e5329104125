// Writing INI keys the way the private-profile functions write them, for the
// control panel's pages: the first matching key's line becomes "Key=Value", a
// new key follows the last non-blank line of its section, a missing section is
// appended, and "no value" deletes the key. Every other line stays byte for
// byte; written lines end in CR LF. The whole file is written to a temporary
// file beside it and renamed over it, so a reader (the gateway's settings
// threads) sees the old file or the new one, never half of one. The file keeps
// its mode, owner and group (kept_replace.h); a new file is created readable by its owner only, since
// it holds the RADIUS secret and the upstream proxy password. A symbolic link
// stays in place (the file it names is replaced); a write that changes nothing
// leaves the file untouched. One writer per file (the panel's single thread).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/kept_replace.h"

namespace plat {

// One key write: the value, or nullopt to delete the key.
struct IniChange {
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

// How a writer with raised rights meets the file (see KeptReplaceRule): a
// symbolic link is refused and never followed, a file of another owner is
// refused, a file the write creates goes to the owner and group named.
using IniWriteRule = KeptReplaceRule;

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
