// Log start-up and shut-down: OpenLogs takes Debug and ThreadDebug (which
// follows Debug unless given) from TOLVA.INI before any settings pass, names
// the logs with the instance letters, writes "Starting ..." and STARTSERVICE;
// CloseLogs writes STOPSERVICE as the access log's last line, "Ending ..." as
// the debug log's, and leaves no log open. WriteFileText writes a text as is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core_test_env.h"
#include "gateway/core/version.h"

namespace {

class LogsTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    SetClock(At(2031, 3, 7, 9, 5, 3, 42));
  }
};

TEST_F(LogsTest, StartAndStopEntries) {
  const struct {
    const char* ini;  // null: no TOLVA.INI
    bool debug;
    bool thread_debug;
  } cases[] = {
      {"[TOLVA]\r\nDebug=Yes\r\n", true, true},
      {"[tolva]\r\ndebug = on\r\nThreadDebug=No\r\n", true, false},
      {"[TOLVA]\r\nDebug=No\r\nThreadDebug=1\r\n", false, true},
      {"[TOLVA]\r\nDebug=\r\n", false, false},
      {nullptr, false, false},
  };
  const std::string stamp = "[07/Mar/2031:09:05:03 +0000]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "no TOLVA.INI");
    ResetGlobals();
    SetClock(At(2031, 3, 7, 9, 5, 3, 42));
    std::filesystem::remove(Path("WAPDEBUG.LOG"));
    std::filesystem::remove(Path("TOLVA-20310307.LOG"));
    std::filesystem::remove(Path("TOLVA.INI"));
    if (c.ini) Write("TOLVA.INI", c.ini);

    OpenLogs();
    EXPECT_EQ(DebugOn(), c.debug);
    EXPECT_EQ(ThreadDebugOn(), c.thread_debug);
    EXPECT_EQ(Read("TOLVA-20310307.LOG"), "127.0.0.1 - " + stamp + " \"STARTSERVICE \" 200 0 \"\" \"\"\r\n");
    WriteAccessLog(nullptr, "", "GET", "/x", 200, 1, "", "");

    CloseLogs();
    const auto access = Lines("TOLVA-20310307.LOG");
    ASSERT_EQ(access.size(), 3u);
    EXPECT_EQ(access.back(), "127.0.0.1 - " + stamp + " \"STOPSERVICE \" 200 0 \"\" \"\"");
    if (c.debug) {
      EXPECT_EQ(Read("WAPDEBUG.LOG"), std::string("(0) - 9:05:03:042 Starting ") + VersionBanner +
                                          "\r\n(0) - 9:05:03:042 Ending " + VersionBanner + "\r\n");
    } else {
      EXPECT_FALSE(Exists("WAPDEBUG.LOG"));
    }
    EXPECT_FALSE(IsOpen("TOLVA-20310307.LOG"));
    EXPECT_FALSE(IsOpen("WAPDEBUG.LOG"));
  }
}

TEST_F(LogsTest, InstanceLettersNameTheLogs) {
  const struct {
    ProcessModeFlags mode;
    const char* debug_log;
    const char* access_log;
  } cases[] = {
      {{}, "WAPDEBUG.LOG", "TOLVA-20310307.LOG"},
      {{0, 0, 0, 1, 0}, "WRPDEBUG.LOG", "TRLVA-20310307.LOG"},
      {{1, 0, 0, 0, 0}, "WDPDEBUG.LOG", "TDLVA-20310307.LOG"},
      {{1, 0, 0, 1, 0}, "WRPDEBUG.LOG", "TRLVA-20310307.LOG"},  // R wins for the logs
  };
  Write("TOLVA.INI", "[TOLVA]\r\nDebug=Yes\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug_log);
    ResetGlobals();
    SetClock(At(2031, 3, 7, 9, 5, 3, 42));
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename() != "TOLVA.INI") std::filesystem::remove(e.path());
    SetProcessMode(c.mode);
    ApplyEntryLetters(c.mode, Names());  // as the entry does before the logs start
    OpenLogs();
    WriteErrorLog(nullptr, "", "GET", "/x", "", "e");
    CloseLogs();
    EXPECT_TRUE(Exists(c.debug_log));
    EXPECT_TRUE(Exists(c.access_log));
    EXPECT_TRUE(Exists("ERROR-20310307.LOG"));  // the same name in every mode
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 4u);  // TOLVA.INI and the three logs
  }
}

TEST_F(LogsTest, WriteFileTextWritesTheTextUnchanged) {
  const int fd = open(Path("RADIUS.LOG").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteFileText(fd, "line one\r\n"), 10u);
  EXPECT_EQ(WriteFileText(fd, "%s %d\n"), 6u);
  EXPECT_EQ(WriteFileText(fd, ""), 0u);
  close(fd);
  EXPECT_EQ(Read("RADIUS.LOG"), "line one\r\n%s %d\n");
  EXPECT_EQ(WriteFileText(-1, "x"), 0u);
}

}  // namespace
