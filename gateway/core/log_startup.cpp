// Opening and closing of the logs at start and stop (main thread, before any
// other thread starts and after every thread has ended), and the file-writing
// helpers the log writers share.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <cstring>
#include <unistd.h>

#include "gateway/core/log_files.h"
#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "gateway/core/version.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/program_dir.h"

plat::CritSec LogLock;

size_t WriteFileText(int fd, const char* text) {
  if (fd < 0 || !text) return 0;
  size_t n = strlen(text);
  return plat::WriteAll(fd, text, n) ? n : 0;
}

bool AppendLogLine(int fd, const std::string& path, bool* failing, const std::string& line) {
  const int error = plat::AppendWhole(fd, line.data(), line.size());
  if (error != 0) {
    if (!*failing) ConsoleLogUnwritable(path, error);
    *failing = true;
    return false;
  }
  if (*failing) ConsoleLogWritable(path);
  *failing = false;
  return true;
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

int LogsWritable(std::string* problem) {
  const std::string dir = plat::ProgramDir();
  // A file of the gateway's temporary kind (*.TMP): the daily clean-up
  // removes it should the unlink below ever fail.
  const std::string probe = dir + "KAVRIX-" + std::to_string(getpid()) + ".TMP";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != EEXIST) {
    *problem = "cannot create files in " + dir + ": " + strerror(errno);
    return 0;
  }
  if (fd >= 0) {
    close(fd);
    unlink(probe.c_str());
  }
  if (!AccessLogOpen()) {
    *problem = "cannot write today's access log in " + dir;
    return 0;
  }
  return 1;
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
