// Opening and closing of the logs at start and stop (main thread, before any
// other thread starts and after every thread has ended), and the file-writing
// helpers the log writers share.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "gateway/core/log_files.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "gateway/core/version.h"
#include "platform/files.h"
#include "platform/ini_file.h"

plat::CritSec LogLock;

size_t WriteFileText(int fd, const char* text) {
  if (fd < 0 || !text) return 0;
  size_t n = strlen(text);
  return plat::WriteAll(fd, text, n) ? n : 0;
}

void OpenLogs() {
  ApplyLogLetters(ProcessMode(), Names());
  // Debug and ThreadDebug hold from the first line on, before the settings
  // thread's first pass.
  plat::IniFile ini;
  ini.Load(GetIniPath());
  GatewaySettings s = *Settings();
  std::string debug = ini.Get("TOLVA", "Debug", "", 500);
  s.Debug = (!debug.empty() && IsYes(debug.c_str())) ? 1 : 0;
  std::string thread_debug = ini.Get("TOLVA", "ThreadDebug", "", 500);
  s.ThreadDebug = thread_debug.empty() ? s.Debug : static_cast<uint32_t>(IsYes(thread_debug.c_str()));
  PublishSettings(s);
  ClearThreadStatusTable();
  DebugLogf("Starting %s", VersionBanner);
  WriteAccessLog(nullptr, "", "STARTSERVICE", "", 200, 0, "", "");
}

void CloseLogs() {
  WriteAccessLog(nullptr, "", "STOPSERVICE", "", 200, 0, "", "");
  WriteAccessLog(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr);
  WriteErrorLog(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  DebugLogf("Ending %s", VersionBanner);
  WriteDebugLog(nullptr);
}

void ResetLogsForTest() {
  ResetDebugLogForTest();
  ResetDailyLogsForTest();
}
