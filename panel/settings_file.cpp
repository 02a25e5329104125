// SettingsFile over plat::IniRead and plat::IniWrite.
#include "panel/settings_file.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace panel {

// The value is read by path through plat::IniRead with the size limit kSettingValueSize.
std::string SettingsFile::Read(std::string_view key, std::string_view def, std::string_view section) const {
  return plat::IniRead(path_, section, key, def, kSettingValueSize);
}

bool SettingsFile::Write(std::string_view key, std::string_view value, std::string_view section) {
  return Report(WriteAll({{std::string(section), std::string(key), std::string(value)}}));
}

bool SettingsFile::Delete(std::string_view key, std::string_view section) {
  // A change whose value is nullopt is the form that deletes the key.
  return Report(WriteAll({{std::string(section), std::string(key), std::nullopt}}));
}

int SettingsFile::WriteAll(const std::vector<plat::IniChange>& changes) const {
  // Write and Delete both pass through this one call, so the rule set by GuardForRaisedRights
  // holds for them as well.
  return plat::IniWriteAll(path_, changes, rule_);
}

std::string SettingsFile::WriteMessage(int err) const {
  // The two special messages are given only when guarded, the case in which links and other owners
  // are refused; unguarded, ELOOP and EPERM get the strerror text.
  if (guarded() && err == ELOOP)
    return path_ + " is a symbolic link. With raised rights the control panel does not write through a link; "
                   "nothing was written.";
  if (guarded() && err == EPERM)
    return path_ + " is not owned by the owner of the program directory. With raised rights the control panel "
                   "does not write it; nothing was written.";
  return "Cannot write " + path_ + ": " + std::strerror(err);
}

bool SettingsFile::Report(int err) {
  // error_ is left as it was on success, so it describes a failure only right after a false
  // return.
  if (err == 0) return true;
  error_ = WriteMessage(err);
  return false;
}

}  // namespace panel
