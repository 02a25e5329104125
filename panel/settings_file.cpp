// SettingsFile over plat::IniRead and plat::IniWrite.
#include "panel/settings_file.h"

#include <cstring>
#include <optional>

#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace panel {

std::string SettingsFile::Read(std::string_view key, std::string_view def, std::string_view section) const {
  return plat::IniRead(path_, section, key, def, kSettingValueSize);
}

bool SettingsFile::Write(std::string_view key, std::string_view value, std::string_view section) {
  return Report(plat::IniWrite(path_, section, key, value));
}

bool SettingsFile::Delete(std::string_view key, std::string_view section) {
  return Report(plat::IniWrite(path_, section, key, std::nullopt));
}

bool SettingsFile::Report(int err) {
  if (err == 0) return true;
  error_ = "Cannot write " + path_ + ": " + std::strerror(err);
  return false;
}

}  // namespace panel
