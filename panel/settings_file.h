// The panel's access to TOLVA.INI: reading a key (at most 499 characters, with
// the default the page names), writing or deleting a key through the platform
// INI writer (the value tests every page shares are in page_values.h). A write that fails
// keeps the message that says why, for the page to show before it refuses
// its Apply. Used on the panel's single thread.
#pragma once
#include <string>
#include <string_view>

namespace panel {

inline constexpr char kSettingsFileName[] = "TOLVA.INI";
inline constexpr char kSettingsSection[] = "TOLVA";
// Longest value a page reads: 499 characters.
inline constexpr size_t kSettingValueSize = 500;

class SettingsFile {
 public:
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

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
};


}  // namespace panel
