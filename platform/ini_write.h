// Writing one key of an INI file the way the private-profile writer does, for
// the programs that edit TOLVA.INI (the control panel):
//  - the first matching key of the first matching section (names in any case,
//    the same rules as IniFile reads) becomes "Key=Value"; a new key follows
//    the last non-blank line of its section; a missing section is appended
//    with the key; "no value" deletes the key's line;
//  - every other line stays byte for byte; the lines written end in CR LF;
//  - CR, LF or NUL in the section, key or value refuse the write (EINVAL), so
//    a value can never add lines;
//  - the new file is written beside the old one and renamed over it (mode and
//    owner kept), so a reader sees the old file or the new one, never half of
//    one; a symbolic link stays in place (the file it names is replaced); a
//    write that changes nothing leaves the file untouched.
// Not synchronised: one writer per file (the panel's single thread).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Sets key in section to value, or deletes the key when value is empty
// (std::nullopt): 0, or the system's error number (EINVAL for CR, LF or NUL).
int IniWrite(const std::string& path, std::string_view section, std::string_view key,
             std::optional<std::string_view> value);

// The text of the file after such a write (what IniWrite puts on disk).
std::string IniWriteText(std::string_view text, std::string_view section, std::string_view key,
                         std::optional<std::string_view> value);

}  // namespace plat
