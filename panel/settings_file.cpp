// SettingsFile over plat::IniRead and plat::IniWrite.
#include "panel/settings_file.h"

#include <cstring>
#include <optional>

#include "platform/ascii_case.h"
#include "platform/ini_file.h"
#include "platform/ini_write.h"
#include "platform/ipv4.h"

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

bool IsYes(std::string_view value) {
  if (!value.empty() && (value[0] == '1' || value[0] == 'Y' || value[0] == 'y')) return true;
  return plat::EqualsNoCase(value, "TRUE") || plat::EqualsNoCase(value, "On");
}

const char* YesNo(bool ticked) { return ticked ? "Yes" : "No"; }

bool IsIPv4Text(std::string_view text) {
  in_addr addr{};
  return text == "255.255.255.255" || plat::ParseIPv4(text, &addr);
}

}  // namespace panel
