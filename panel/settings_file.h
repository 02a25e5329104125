// The panel's access to TOLVA.INI: reading a key (at most 499 characters, with
// the default the page names), writing or deleting a key through the platform
// INI writer (the value tests every page shares are in page_values.h). A write that fails
// keeps the message that says why, for the page to show before it refuses
// its Apply. Used on the panel's single thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/ini_write.h"

namespace panel {

inline constexpr char kSettingsFileName[] = "TOLVA.INI";
inline constexpr char kSettingsSection[] = "TOLVA";
// Longest value a page reads: 499 characters.
inline constexpr size_t kSettingValueSize = 500;

class SettingsFile {
 public:
  // Not explicit: a path names the file wherever a SettingsFile is asked for.
  SettingsFile(std::string path) : path_(std::move(path)) {}  // NOLINT(google-explicit-constructor)

  const std::string& path() const { return path_; }

  // For a panel with raised rights: from now on the file is written only when
  // it is no symbolic link and is owned by owner (the program directory's
  // owner); it is never written through a link, and a file that a write
  // creates is given to owner.
  void GuardForRaisedRights(uid_t owner) { rule_ = {true, owner, std::nullopt, nullptr}; }
  // The same with the whole rule (RaisedRule: a created file also gets the
  // directory's group).
  void GuardForRaisedRights(const plat::IniWriteRule& rule) { rule_ = rule; }
  bool guarded() const { return rule_.no_follow; }
  // The rule the panel's other files of the program directory are written
  // under (the user file): none until guarded.
  const plat::IniWriteRule& write_rule() const { return rule_; }

  // Applies the changes in one replacement under the rule above: 0 or an
  // errno value (ELOOP: a symbolic link, EPERM: another owner, when guarded).
  int WriteAll(const std::vector<plat::IniChange>& changes) const;

  // What to tell the operator when WriteAll gave err: "Cannot write %s: %s",
  // or why a guarded file was refused.
  std::string WriteMessage(int err) const;

  // The key's value, or def when the file, the section or the key is missing.
  std::string Read(std::string_view key, std::string_view def = "",
                   std::string_view section = kSettingsSection) const;

  // Writes key=value: true, or false with error() set ("Cannot write %s: %s").
  bool Write(std::string_view key, std::string_view value, std::string_view section = kSettingsSection);

  // Deletes the key (writing "no value"): true, or false with error() set.
  bool Delete(std::string_view key, std::string_view section = kSettingsSection);

  // The message of the last failed write.
  const std::string& error() const { return error_; }

 private:
  bool Report(int err);

  std::string path_;
  std::string error_;
  plat::IniWriteRule rule_;
};


}  // namespace panel
