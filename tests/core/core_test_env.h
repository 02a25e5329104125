// Shared fixture of the core tests. The logs, settings, StopFlag, instance
// names, statistics words and the local clock are process-wide, so every test
// starts and ends with a fresh temporary program directory, closed logs,
// default settings, StopFlag 0, the full-instance names, zeroed statistics
// and the real clock. Helpers read files
// of the program directory and tell whether this process still holds one open.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/core/thread_registry.h"
#include "platform/clock.h"
#include "platform/program_dir.h"

class CoreEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrix-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    plat::SetProgramDirForTest(dir_);
    ResetGlobals();
  }

  void TearDown() override {
    ResetGlobals();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static void ResetGlobals() {
    StopFlag.store(0);
    ResetLogsForTest();
    plat::SetLocalClockForTest({});
    PublishSettings(GatewaySettings{});
    SetProcessMode(ProcessModeFlags{});
    Names() = InstanceNames{};
    ClearThreadStatusTable();
    for (uint32_t i = 0; i < kStatsWordCount; ++i) StatsWord(static_cast<StatsWordIndex>(i)).store(0);
  }

  // Local time fields as the clock gives them (offset in seconds east of UTC).
  static plat::LocalTime At(int year, int month, int day, int hour, int minute, int second, int ms,
                            long gmtoff_sec = 0) {
    plat::LocalTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.ms = ms;
    t.gmtoff_sec = gmtoff_sec;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    t.unix_time = timegm(&tm) - gmtoff_sec;
    struct tm norm;
    gmtime_r(&t.unix_time, &norm);
    t.weekday = norm.tm_wday;
    return t;
  }

  // Today's real date at the given time of day, so that file times, which
  // follow the real clock, fall on the same day as the fixed clock.
  static plat::LocalTime TodayAt(int hour, int minute, int second, int ms) {
    plat::LocalTime t = plat::LocalAt(time(nullptr));
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.ms = ms;
    return t;
  }

  // Fixes the local clock at t until the next call (or the end of the test).
  static void SetClock(const plat::LocalTime& t) {
    static std::mutex m;
    static plat::LocalTime now;
    {
      std::lock_guard<std::mutex> lock(m);
      now = t;
    }
    plat::SetLocalClockForTest([] {
      std::lock_guard<std::mutex> lock(m);
      return now;
    });
  }

  std::string Path(const std::string& name) const { return dir_ + name; }

  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Lines of a file split at CR LF (the last CR LF ends the last line).
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> lines;
    const std::string text = Read(name);
    size_t start = 0;
    for (size_t eol; (eol = text.find("\r\n", start)) != std::string::npos; start = eol + 2)
      lines.push_back(text.substr(start, eol - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
  }

  // True when a descriptor of this process refers to the file.
  bool IsOpen(const std::string& name) const {
    std::error_code ec;
    const auto target = std::filesystem::weakly_canonical(Path(name), ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == target) return true;
    }
    return false;
  }

  std::string dir_;
};
