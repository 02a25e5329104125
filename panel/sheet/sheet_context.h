// What the property sheet and its pages work on: the panel's environment (the
// program directory and the service backend), the settings file, the
// operator's message boxes and the manual. The program fills it for the
// machine; tests fill it with their own directory, backend and prompter.
#pragma once
#include <functional>
#include <string>

#include "panel/panel_env.h"
#include "panel/prompter.h"
#include "panel/settings_file.h"
#include "panel/tcp_dropin.h"

namespace kavrixcp {

inline constexpr char kManualFileName[] = "VEKWAP.PDF";

struct SheetContext {
  panel::PanelEnv* env = nullptr;
  panel::SettingsFile* settings = nullptr;
  panel::Prompter* prompter = nullptr;
  std::string manual_path;  // program directory + "VEKWAP.PDF"
  bool manual_present = false;
  // Opens the manual (the desktop's viewer for the file); tests record it.
  std::function<void(const std::string& path)> open_manual;
  // The TCP/IP tuning file that "Enable WTCP Extensions" switches; tests
  // point it into their own directory.
  std::string tcp_dropin_path = panel::kTcpDropinPath;
};

}  // namespace kavrixcp
