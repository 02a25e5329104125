// Debug log: the line layout "(slot) - h:mm:ss:mmm text" with the writer's
// thread slot, nothing at all while Debug is off, rotation to the backup name
// when the log is from an earlier day or has grown past DebugMaxSize (a failed
// rename empties the log instead), the day change, closing by a null text, no
// reopening once StopFlag is set, the exact layout of the hex dump, and the
// notice of lines written without their file's lock, once a minute at most.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core_test_env.h"
#include "platform/files.h"

namespace {

class DebugLogTest : public CoreEnvTest {
 protected:
  static void SetDebug(uint32_t debug, uint32_t thread_debug = 0, uint64_t max_size = 0) {
    GatewaySettings s;
    s.Debug = debug;
    s.ThreadDebug = thread_debug;
    s.DebugMaxSize = max_size;
    PublishSettings(s);
  }

  void SetAgeDays(const std::string& name, int days) const {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - days * 86400L;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
  }
};

TEST_F(DebugLogTest, LineLayout) {
  SetDebug(1);
  SetClock(At(2031, 3, 7, 7, 5, 3, 42));
  WriteDebugLog("Starting");
  SetClock(At(2031, 3, 7, 13, 45, 9, 7));
  const std::string long_text(1500, 'x');
  DebugLogf("%s|%d", long_text.c_str(), 42);  // longer than any small buffer
  EXPECT_EQ(Read("WAPDEBUG.LOG"),
            "(0) - 7:05:03:042 Starting\r\n"
            "(0) - 13:45:09:007 " + long_text + "|42\r\n");
}

// Outside bytes arrive as printf values: their control bytes are written as
// %XX, so no value can end a line or start a forged one; the format's own
// text, the other conversions and a line without control bytes stay as
// they are.
TEST_F(DebugLogTest, ControlBytesOfValuesAreEscaped) {
  SetDebug(1);
  SetClock(At(2031, 3, 7, 7, 5, 3, 42));
  const std::string forged = "ann\r\n(0) - 7:05:03:042 Radius:  IP Address 10.0.0.1 removed";
  DebugLogf("User name : %s", forged.c_str());
  DebugLogf("%-6s|%c|%5.2s|%*d|%lu|%zu|%X|%%|%s", "a\tb", '\x1b', "\x7fzz", 4, -3, 7ul, size_t{8}, 255u, "end");
  DebugLogf("Format text\r\nof the gateway: %s", "plain");
  const std::string long_value = std::string(600, 'y') + "\n";
  DebugLogf("%s", long_value.c_str());
  EXPECT_EQ(Read("WAPDEBUG.LOG"),
            "(0) - 7:05:03:042 User name : ann%0D%0A(0) - 7:05:03:042 Radius:  IP Address 10.0.0.1 removed\r\n"
            "(0) - 7:05:03:042 a%09b   |%1B|   %7Fz|  -3|7|8|FF|%|end\r\n"
            "(0) - 7:05:03:042 Format text\r\nof the gateway: plain\r\n"
            "(0) - 7:05:03:042 " + std::string(600, 'y') + "%0A\r\n");
}

TEST_F(DebugLogTest, LinesCarryTheWritersSlotOnlyWithThreadDebug) {
  SetClock(At(2031, 3, 7, 9, 5, 3, 42));
  for (uint32_t thread_debug : {1u, 0u}) {
    SCOPED_TRACE(thread_debug);
    ResetLogsForTest();
    std::filesystem::remove(Path("WAPDEBUG.LOG"));
    SetDebug(1, thread_debug);
    std::binary_semaphore first_in{0}, second_done{0};
    std::thread first([&] {
      ThreadEnter("ThreadWDPReceive");
      first_in.release();
      second_done.acquire();
      WriteDebugLog("from the first");
      ThreadLeave();
    });
    first_in.acquire();
    std::thread([&] {
      ThreadEnter("ThreadHttpProxy");
      WriteDebugLog("from the second");
      ThreadLeave();
    }).join();
    second_done.release();
    first.join();
    WriteDebugLog("from the main thread");
    if (thread_debug)
      EXPECT_EQ(Read("WAPDEBUG.LOG"),
                "(2) - 9:05:03:042 from the second\r\n"
                "(1) - 9:05:03:042 from the first\r\n"
                "(0) - 9:05:03:042 from the main thread\r\n");
    else
      EXPECT_EQ(Read("WAPDEBUG.LOG"),
                "(0) - 9:05:03:042 from the second\r\n"
                "(0) - 9:05:03:042 from the first\r\n"
                "(0) - 9:05:03:042 from the main thread\r\n");
  }
}

TEST_F(DebugLogTest, NothingWhileDebugIsOff) {
  SetDebug(0);
  WriteDebugLog("off");
  DebugLogf("off %d", 1);
  DebugHexDump("0123456789abcdef0", 17);
  WriteDebugLog(nullptr);
  EXPECT_FALSE(Exists("WAPDEBUG.LOG"));

  SetDebug(1);
  WriteDebugLog("on");
  const auto lines = Lines("WAPDEBUG.LOG");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" on"));
}

TEST_F(DebugLogTest, ALogFromAnEarlierDayMovesToTheBackupWhenOpened) {
  // Real clock: the log's time is compared with today's date.
  for (int age_days : {0, 3}) {
    SCOPED_TRACE(age_days);
    ResetLogsForTest();
    Write("WAPDEBUG.LOG", "old line\r\n");
    Write("WAPDEBUG.BAK", "older line\r\n");
    SetAgeDays("WAPDEBUG.LOG", age_days);
    SetDebug(0);
    WriteDebugLog("while off");
    SetDebug(1);
    WriteDebugLog("first line");
    const auto lines = Lines("WAPDEBUG.LOG");
    if (age_days == 0) {
      ASSERT_EQ(lines.size(), 2u);  // today's log is appended to
      EXPECT_EQ(lines[0], "old line");
      EXPECT_EQ(Read("WAPDEBUG.BAK"), "older line\r\n");
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(Read("WAPDEBUG.BAK"), "old line\r\n");  // the older backup is replaced
    }
    EXPECT_TRUE(lines.back().ends_with(" first line"));
  }
}

TEST_F(DebugLogTest, AFailedRenameEmptiesTheOldLog) {
  Write("WAPDEBUG.LOG", "old line\r\n");
  SetAgeDays("WAPDEBUG.LOG", 2);
  std::filesystem::create_directory(Path("WAPDEBUG.BAK"));  // neither deleted nor replaced
  Write("WAPDEBUG.BAK/keep", "x");
  SetDebug(1);
  WriteDebugLog("fresh");
  const auto lines = Lines("WAPDEBUG.LOG");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" fresh"));
}

TEST_F(DebugLogTest, RotatesAtTheNextLineOnceLargerThanDebugMaxSize) {
  SetClock(TodayAt(9, 5, 3, 42));  // the log's date is today's: only its size moves it
  auto line = [](int n) {  // 40 bytes each: 18 of prefix, 20 of text, CR LF
    char text[32];
    snprintf(text, sizeof text, "line %02d ............", n);
    return "(0) - 9:05:03:042 " + std::string(text) + "\r\n";
  };
  auto write = [](int n) {
    char text[32];
    snprintf(text, sizeof text, "line %02d ............", n);
    WriteDebugLog(text);
  };
  ASSERT_EQ(line(1).size(), 40u);

  SetDebug(1, 0, 80);
  for (int n = 1; n <= 3; ++n) write(n);  // 80 bytes after the second line is not larger than 80
  EXPECT_FALSE(Exists("WAPDEBUG.BAK"));
  write(4);
  EXPECT_EQ(Read("WAPDEBUG.BAK"), line(1) + line(2) + line(3));
  EXPECT_EQ(Read("WAPDEBUG.LOG"), line(4));
  for (int n = 5; n <= 7; ++n) write(n);
  EXPECT_EQ(Read("WAPDEBUG.BAK"), line(4) + line(5) + line(6));
  EXPECT_EQ(Read("WAPDEBUG.LOG"), line(7));

  // DebugMaxSize 0: no size limit.
  ResetLogsForTest();
  std::filesystem::remove(Path("WAPDEBUG.BAK"));
  std::filesystem::remove(Path("WAPDEBUG.LOG"));
  SetDebug(1, 0, 0);
  std::string all;
  for (int n = 1; n <= 10; ++n) {
    write(n);
    all += line(n);
  }
  EXPECT_EQ(Read("WAPDEBUG.LOG"), all);
  EXPECT_FALSE(Exists("WAPDEBUG.BAK"));
}

TEST_F(DebugLogTest, ADayChangeClosesAndRotates) {
  SetDebug(1);
  SetClock(At(2031, 3, 7, 23, 59, 59, 999));
  WriteDebugLog("last of the day");
  EXPECT_TRUE(IsOpen("WAPDEBUG.LOG"));
  SetClock(At(2031, 3, 8, 0, 0, 0, 0));
  WriteDebugLog("first of the next");
  EXPECT_EQ(Read("WAPDEBUG.BAK"), "(0) - 23:59:59:999 last of the day\r\n");
  EXPECT_EQ(Read("WAPDEBUG.LOG"), "(0) - 0:00:00:000 first of the next\r\n");
  EXPECT_FALSE(IsOpen("WAPDEBUG.BAK"));
  EXPECT_TRUE(IsOpen("WAPDEBUG.LOG"));
}

TEST_F(DebugLogTest, NullClosesAndStopFlagKeepsAClosedLogClosed) {
  // Real clock: reopening on the same day appends.
  SetDebug(1);
  WriteDebugLog("a");
  StopFlag.store(1);
  WriteDebugLog("b");  // still open: written
  WriteDebugLog(nullptr);
  EXPECT_FALSE(IsOpen("WAPDEBUG.LOG"));
  WriteDebugLog("c");  // closed and stopping: lost
  EXPECT_FALSE(IsOpen("WAPDEBUG.LOG"));
  StopFlag.store(0);
  WriteDebugLog("d");
  EXPECT_TRUE(IsOpen("WAPDEBUG.LOG"));
  const auto lines = Lines("WAPDEBUG.LOG");
  ASSERT_EQ(lines.size(), 3u) << Read("WAPDEBUG.LOG");
  EXPECT_TRUE(lines[0].ends_with(" a"));
  EXPECT_TRUE(lines[1].ends_with(" b"));
  EXPECT_TRUE(lines[2].ends_with(" d"));
  EXPECT_FALSE(Exists("WAPDEBUG.BAK"));
}

TEST_F(DebugLogTest, HexDumpLayout) {
  SetDebug(1);
  SetClock(At(2031, 3, 7, 9, 5, 3, 42));
  const std::string p = "(0) - 9:05:03:042 ";
  const std::string ten(10, ' ');
  const struct {
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {std::string("ABCDEFGH\0\x01IJKL\x7f\x80", 16) + "x~\n",
       {"41 42 43 44 45 46 47 48   00 01 49 4A 4B 4C 7F 80 " + ten + "ABCDEFGH  IJKL  ",
        "78 7E 0A " + std::string(5 * 3, ' ') + "  " + std::string(8 * 3, ' ') + ten + "x~ "}},
      {"0123456789",
       {"30 31 32 33 34 35 36 37   38 39 " + std::string(6 * 3, ' ') + ten + "0123456789"}},
      {std::string(" \x1f\xff", 3),
       {"20 1F FF " + std::string(5 * 3, ' ') + "  " + std::string(8 * 3, ' ') + ten + "   "}},
      {"", {}},
  };
  for (const auto& c : cases) {
    ResetLogsForTest();
    std::filesystem::remove(Path("WAPDEBUG.LOG"));
    DebugHexDump(c.data.data(), c.data.size());
    std::string want;
    for (const std::string& l : c.lines) want += p + l + "\r\n";
    EXPECT_EQ(Read("WAPDEBUG.LOG"), want) << c.data.size() << " bytes";
  }
}

// While a reader holds a shared lock on the debug log, its lines go without
// the lock after a short wait; the next line is followed by a notice of how
// many went so, and no other notice comes within the minute.
TEST_F(DebugLogTest, LinesWithoutTheLockAreToldOnceAMinuteAtMost) {
  SetDebug(1);
  SetClock(At(2031, 3, 7, 7, 5, 3, 42));
  WriteDebugLog("first");
  (void)plat::TakeAppendsWithoutLock();
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int fd = open(Path("WAPDEBUG.LOG").c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    (void)!write(ready[1], fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? "y" : "n", 1);
    for (;;) pause();
  }
  char locked = 0;
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  close(ready[0]);
  close(ready[1]);
  WriteDebugLog("second");
  WriteDebugLog("third");
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  ASSERT_EQ(locked, 'y');
  EXPECT_EQ(Read("WAPDEBUG.LOG"),
            "(0) - 7:05:03:042 first\r\n"
            "(0) - 7:05:03:042 second\r\n"
            "(0) - 7:05:03:042 Log lines written without their file's lock (another process held it): 1\r\n"
            "(0) - 7:05:03:042 third\r\n");
  EXPECT_EQ(plat::TakeAppendsWithoutLock(), 2u);  // the notice and the third line, for the next notice
}

}  // namespace
