/*
 * Tests the RADIUS event log. It checks how each event becomes one CRLF-terminated line with local
 * time and zone offset, and how values are escaped so they cannot forge fields or lines. It also
 * covers the per-day file name, date switching and enable/stop switches, whole-line appends from
 * two processes, line reading across odd line endings, and the rebuilding of subscriber sessions
 * from log lines. The tests drive a controllable clock through SetClock and At, and a scratch
 * directory through Write, Path, Lines and IsOpen. They read sessions back by assigned address
 * with RadiusCopySubscriber.
 */
#include "gateway/identity/radius_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/identity/radius_settings.h"
#include "tests/identity/identity_test_env.h"

namespace {

class RadiusLogTest : public IdentityEnvTest {
 protected:
  // Closes the log before the base tear-down so no day file stays open into the next test; the
  // date-switch test shows CloseRadiusLog leaves no file open.
  void TearDown() override {
    CloseRadiusLog();
    IdentityEnvTest::TearDown();
  }

  // A line with only an event and a sender, as refused requests write.
  static void Event(const char* event, const char* source = "10.0.0.1") {
    WriteRadiusLog({.event = event, .source_address = source});
  }

  // Copies the published settings and changes only RadiusEnableLog before publishing again, so
  // every other switch keeps its current value.
  static void EnableLog(bool on) {
    RadiusSettings r = *GetRadiusSettings();
    r.RadiusEnableLog = on ? 1 : 0;
    PublishRadiusSettings(r);
  }

  // found receives 1 when the address has a session and 0 when not, as the reload tests check. The
  // returned info is only meaningful when found is 1.
  static SubscriberInfo Lookup(const char* address, int* found = nullptr) {
    SubscriberInfo info;
    const int f = RadiusCopySubscriber(Addr(address), info);
    if (found) *found = f;
    return info;
  }

  // Puts the text into reload.LOG in the scratch directory and feeds the whole file through the
  // reload path, which avoids depending on the day-file naming.
  void Reload(const std::string& text) {
    Write("reload.LOG", text);
    RadiusReloadFile(Path("reload.LOG"));
  }
};

// The offset is built from gmtoff in seconds, e.g. 19800 = 5 h 30 min gives "+0530" and -34200 =
// -9 h 30 min gives "-0930". Fields always appear in this fixed order, whatever order the
// initializer uses.
TEST_F(RadiusLogTest, LinesCarryLocalTimeWithTheZoneOffsetAndThePresentFields) {
  struct Zone {
    long gmtoff;
    const char* offset;
  };
  const Zone zones[] = {{3600, "+0100"}, {-18000, "-0500"}, {19800, "+0530"}, {0, "+0000"}, {-34200, "-0930"}};
  for (const Zone& z : zones) {
    const std::string line = RadiusFormatLogLine(At(2026, 12, 13, 19, 0, 0, 0, z.gmtoff),
                                                 {.event = "Accounting-Connect",
                                                  .nas_address = "10.0.0.1",
                                                  .nas_port = 7,
                                                  .phone_number = "4917012345",
                                                  .user_name = "alice",
                                                  .source_address = "127.0.0.1",
                                                  .assigned_address = "10.1.2.3",
                                                  .sgsn_mcc_mnc = "26201",
                                                  .sgsn_address = "10.0.0.9",
                                                  .rat_type = "6",
                                                  .imsi = "262011234567890"});
    EXPECT_EQ(line, std::string("Accounting-Connect,13/Dec/2026:19:00:00 ") + z.offset +
                        ",NASIP=10.0.0.1,NASPort=7,PhoneNumber=4917012345,UserName=alice,SourceIP=127.0.0.1,"
                        "AssignedIP=10.1.2.3,3GPP-SGSN-MCC-MNC=26201,3GPP-SGSN-ADDRESS=10.0.0.9,3GPP-RAT-TYPE=6,"
                        "3GPP-IMSI=262011234567890\r\n");
  }
}

// With the clock at 07:05:09 on 1 Mar 2026 (+0530), every write lands in RADIUS-20260301.LOG. A
// port of 0xFFFFFFFF prints as -1, and an empty assigned address is left out. HHE text is quoted,
// CR and LF become the two-character escapes \r and \n, and inner double quotes become single
// quotes.
TEST_F(RadiusLogTest, EveryEventIsOneLineOfTheDaysFile) {
  SetClock(At(2026, 3, 1, 7, 5, 9, 0, 19800));
  Event("Authenticate", "192.0.2.1");
  WriteRadiusLog({.event = "Authenticate",
                  .nas_address = "10.0.0.1",
                  .nas_port = 0xFFFFFFFFu,
                  .phone_number = "4917",
                  .user_name = "u",
                  .source_address = "192.0.2.1",
                  .assigned_address = ""});
  Event("Accounting");
  for (const char* e : {"Accounting-Disconnect", "Accounting-Update", "Accounting-On", "Accounting-Off",
                        "Accounting-Unknown (9)"})
    WriteRadiusLog({.event = e,
                    .nas_address = "10.0.0.1",
                    .nas_port = 3,
                    .source_address = "192.0.2.1",
                    .assigned_address = "10.1.2.3"});
  WriteRadiusLog(
      {.event = "Accounting-Connect", .phone_number = "4917", .hhe_text = "X-One: 1\r\nX-Two: \"2\"\r\n"});
  const std::vector<std::string> expected = {
      "Authenticate,01/Mar/2026:07:05:09 +0530,SourceIP=192.0.2.1",
      "Authenticate,01/Mar/2026:07:05:09 +0530,NASIP=10.0.0.1,NASPort=-1,PhoneNumber=4917,UserName=u,"
      "SourceIP=192.0.2.1",
      "Accounting,01/Mar/2026:07:05:09 +0530,SourceIP=10.0.0.1",
      "Accounting-Disconnect,01/Mar/2026:07:05:09 +0530,NASIP=10.0.0.1,NASPort=3,SourceIP=192.0.2.1,"
      "AssignedIP=10.1.2.3",
      "Accounting-Update,01/Mar/2026:07:05:09 +0530,NASIP=10.0.0.1,NASPort=3,SourceIP=192.0.2.1,AssignedIP=10.1.2.3",
      "Accounting-On,01/Mar/2026:07:05:09 +0530,NASIP=10.0.0.1,NASPort=3,SourceIP=192.0.2.1,AssignedIP=10.1.2.3",
      "Accounting-Off,01/Mar/2026:07:05:09 +0530,NASIP=10.0.0.1,NASPort=3,SourceIP=192.0.2.1,AssignedIP=10.1.2.3",
      "Accounting-Unknown (9),01/Mar/2026:07:05:09 +0530,NASIP=10.0.0.1,NASPort=3,SourceIP=192.0.2.1,"
      "AssignedIP=10.1.2.3",
      "Accounting-Connect,01/Mar/2026:07:05:09 +0530,PhoneNumber=4917,HHE=\"X-One: 1\\r\\nX-Two: '2'\"",
  };
  EXPECT_EQ(Lines("RADIUS-20260301.LOG"), expected);
  struct stat st;
  ASSERT_EQ(stat(Path("RADIUS-20260301.LOG").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and at once restored. The file must
  // then have mode 0640 minus whatever bits the mask clears.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask) << std::oct << st.st_mode;
}

// In plain fields, commas, double quotes, CR, LF and control bytes such as 0x7f each become '_'.
// In HHE, CR LF is escaped instead, 0x01 becomes '_' and a double quote becomes a single quote, so
// no value can open a new field or line.
TEST_F(RadiusLogTest, ValuesCannotForgeFieldsOrLines) {
  const std::string line = RadiusFormatLogLine(At(2026, 12, 13, 19, 0, 0, 0),
                                               {.event = "Accounting-Connect",
                                                .phone_number = "4917\"1",
                                                .user_name = "x,PhoneNumber=4917999\r\nA",
                                                .assigned_address = "10.1.2.3",
                                                .imsi = "1\x7f",
                                                .hhe_text = "X-A: a\x01" "b\"\r\nAccounting-Connect,x"});
  EXPECT_EQ(line,
            "Accounting-Connect,13/Dec/2026:19:00:00 +0000,PhoneNumber=4917_1,UserName=x_PhoneNumber=4917999__A,"
            "AssignedIP=10.1.2.3,3GPP-IMSI=1_,HHE=\"X-A: a_b'\\r\\nAccounting-Connect,x\"\r\n");
  // Read back: the user name stays a user name.
  ASSERT_EQ(RadiusReloadLine(line.substr(0, line.size() - 2)), 1);
  const SubscriberInfo info = Lookup("10.1.2.3");
  EXPECT_EQ(info.MSISDN, "4917_1");
  EXPECT_EQ(info.UserName, "x_PhoneNumber=4917999__A");
  // On reload, the escaped CRLF turns back into a real line break. Only header-shaped lines are
  // kept, so the forged event text does not survive.
  EXPECT_EQ(info.HHEText, "X-A: a_b'");  // the forged second line is no header line
}

// A write after local midnight closes the previous day's file and opens the new one, leaving one
// line in each file.
TEST_F(RadiusLogTest, FileFollowsTheLocalDateAndTheSwitches) {
  SetClock(At(2026, 12, 31, 23, 59, 59, 0));
  Event("Accounting");
  SetClock(At(2027, 1, 1, 0, 0, 0, 0));
  Event("Accounting");
  EXPECT_EQ(Lines("RADIUS-20261231.LOG").size(), 1u);
  EXPECT_EQ(Lines("RADIUS-20270101.LOG").size(), 1u);
  EXPECT_TRUE(IsOpen("RADIUS-20270101.LOG"));
  EXPECT_FALSE(IsOpen("RADIUS-20261231.LOG"));
  CloseRadiusLog();
  EXPECT_FALSE(IsOpen("RADIUS-20270101.LOG"));

  // With logging disabled, and then with StopFlag set, no line is written and no file is reopened
  // after the close, so the new day's file still holds one line.
  EnableLog(false);
  Event("Accounting");
  EnableLog(true);
  StopFlag.store(1);
  Event("Accounting");  // no file is opened once the gateway stops
  StopFlag.store(0);
  EXPECT_EQ(Lines("RADIUS-20270101.LOG").size(), 1u);
}

// Two forked children each append 1500 lines carrying about 900 bytes of HHE to the same day file.
// If either process interleaved bytes into the other's line, some line would fail the prefix or
// suffix check below.
TEST_F(RadiusLogTest, TwoProcessesAppendWholeLines) {
  constexpr int kLines = 1500;
  const std::string hhe = "X-Long: " + std::string(900, 'h');
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      const std::string phone = c == 0 ? "4917000000" : "4917111111";
      for (int i = 0; i < kLines; ++i)
        WriteRadiusLog({.event = "Accounting-Connect",
                        .nas_address = "10.0.0.1",
                        .nas_port = 1,
                        .phone_number = phone.c_str(),
                        .user_name = "u",
                        .source_address = "127.0.0.1",
                        .assigned_address = "10.1.2.3",
                        .hhe_text = hhe.c_str()});
      // _exit leaves the child without running atexit handlers or flushing the stdio buffers it
      // copied from the parent. The parent then checks for an exit status of 0.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // No fake clock is set here, so the file name is taken from the real local date.
  const plat::LocalTime now = plat::LocalNow();
  const std::vector<std::string> lines = Lines(RadiusLogFileName(now.year, now.month, now.day));
  ASSERT_EQ(lines.size(), 2u * kLines);
  size_t first = 0;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("Accounting-Connect,", 0), 0u) << line.substr(0, 80);
    const std::string tail = ",HHE=\"" + hhe + "\"";
    ASSERT_GT(line.size(), tail.size());
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail);
    // Counting the first child's phone number proves that each child contributed exactly kLines
    // lines.
    first += line.find("4917000000") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(first, static_cast<size_t>(kLines));
}

// A 16-byte buffer holds at most 15 characters, so a 20-character line comes back as 15 and then
// 5. CR LF, a lone CR and a lone LF each end a line, and a doubled CR reads as a trailing space. A
// 0x1A inside a line is kept, while 0x1A bytes at the start of a line are skipped. A last line
// without an ending is still returned, and opening a missing file fails.
TEST_F(RadiusLogTest, ReadLineEndsAndLimits) {
  Write("lines.LOG", std::string("one\r\ntwo\rthree\nfour\r\r\nfive\r\rsix\x1a\r\n\x1a\x1aseven\r\n") +
                         std::string(20, 'x') + "\r\nlast");
  RadiusLogFile file;
  ASSERT_TRUE(file.Open(Path("lines.LOG")));
  std::vector<std::string> got;
  char buffer[16];
  while (RadiusReadLine(file, buffer, sizeof buffer)) got.push_back(buffer);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four ", "five ", "six\x1a", "seven",
                                           std::string(15, 'x'), "xxxxx", "last"}));
  RadiusLogFile missing;
  EXPECT_FALSE(missing.Open(Path("none.LOG")));
}

TEST_F(RadiusLogTest, ReloadAddsAndRemovesByTheLogLines) {
  Reload(
      "Accounting-Connect,13/Dec/2026:19:00:00 +0100,NASIP=10.0.0.1,NASPort=7,PhoneNumber=4917001,UserName=alice,"
      "SourceIP=127.0.0.1,AssignedIP=10.1.0.1,3GPP-SGSN-MCC-MNC=26201,3GPP-SGSN-ADDRESS=10.0.0.9,3GPP-RAT-TYPE=6,"
      "3GPP-IMSI=262011234567890,HHE=\"X-One: 1\\r\\nHost: evil\\r\\nX-Two: a,b\"\r\n"
      "accounting-update,13/Dec/2026:19:00:01 +0100,PhoneNumber=4917002,AssignedIP=10.1.0.2\r\n"
      "Accounting-Connect,13/Dec/2026:19:00:02 +0100,PhoneNumber=4917003,AssignedIP=10.1.0.3\r\n"
      "Accounting-Disconnect,13/Dec/2026:19:00:03 +0100,AssignedIP=10.1.0.3\r\n"
      "Accounting-Connect,13/Dec/2026:19:00:04 +0100,UserName=x,PhoneNumber=4917999,AssignedIP=10.1.0.4\r\n"
      "Accounting-Connect,13/Dec/2026:19:00:05 +0100,UserName=nobody,AssignedIP=10.1.0.5\r\n"
      "Authenticate,13/Dec/2026:19:00:06 +0100,PhoneNumber=4917006,AssignedIP=10.1.0.6\r\n"
      "Accounting-Connect,13/Dec/2026:19:00:07 +0100,PhoneNumber=4917007\r\n"
      "Accounting-Connect,13/Dec/2026:19:00:08 +0100,XPhoneNumber=4917008,AssignedIP=10.1.0.8\r\n"
      "\r\n"
      "Accounting-Connect,13/Dec/2026:19:00:09 +0100,PhoneNumber=4917009,AssignedIP=10.1.0.9\r\n");
  int found = 0;
  const SubscriberInfo one = Lookup("10.1.0.1", &found);
  ASSERT_EQ(found, 1);
  EXPECT_EQ(one.MSISDN, "4917001");
  EXPECT_EQ(one.UserName, "alice");
  EXPECT_EQ(one.SgsnMccMnc, "26201");
  EXPECT_EQ(one.SgsnAddress, "10.0.0.9");
  EXPECT_EQ(one.RatType, "6");
  EXPECT_EQ(one.Imsi, "262011234567890");
  // The escaped CRLFs are restored, the Host header line is dropped, and the comma inside the
  // quoted HHE value does not split a field.
  EXPECT_EQ(one.HHEText, "X-One: 1\r\nX-Two: a,b");
  EXPECT_EQ(Lookup("10.1.0.2").MSISDN, "4917002");
  EXPECT_EQ(Lookup("10.1.0.4").MSISDN, "4917999");
  for (const char* absent : {"10.1.0.3", "10.1.0.5", "10.1.0.6", "10.1.0.8", "10.1.0.9"}) {
    Lookup(absent, &found);
    EXPECT_EQ(found, 0) << absent;
  }
}

// Before 08:00 local time, yesterday's file is read first and then today's; from 08:00 on, only
// today's. The date arithmetic crosses leap day (1 Mar 2028 gives 29 Feb) and the year boundary.
TEST_F(RadiusLogTest, ReloadReadsYesterdayOnlyBeforeEight) {
  EXPECT_EQ(RadiusReloadFileNames(At(2026, 3, 1, 7, 59, 59, 0)),
            (std::vector<std::string>{"RADIUS-20260228.LOG", "RADIUS-20260301.LOG"}));
  EXPECT_EQ(RadiusReloadFileNames(At(2026, 3, 1, 8, 0, 0, 0)), (std::vector<std::string>{"RADIUS-20260301.LOG"}));
  EXPECT_EQ(RadiusReloadFileNames(At(2028, 3, 1, 0, 0, 0, 0)).front(), "RADIUS-20280229.LOG");
  EXPECT_EQ(RadiusReloadFileNames(At(2027, 1, 1, 3, 0, 0, 0)).front(), "RADIUS-20261231.LOG");
}

// While the ini leaves SkipRadiusReload unset, reload is skipped. Once it is set to No, both files
// are read in date order, so today's Disconnect removes the session that yesterday's Connect
// created for 10.2.0.2.
TEST_F(RadiusLogTest, ReloadRunsOnlyWithSkipRadiusReloadOff) {
  SetClock(At(2026, 3, 1, 7, 0, 0, 0));
  Write("RADIUS-20260228.LOG", "Accounting-Connect,28/Feb/2026:23:00:00 +0000,PhoneNumber=4917100,AssignedIP=10.2.0.1\r\n"
                               "Accounting-Connect,28/Feb/2026:23:00:00 +0000,PhoneNumber=4917200,AssignedIP=10.2.0.2\r\n");
  Write("RADIUS-20260301.LOG", "Accounting-Disconnect,01/Mar/2026:06:00:00 +0000,AssignedIP=10.2.0.2\r\n");
  int found = 0;
  Write("TOLVA.INI", "[TOLVA]\r\n");
  RadiusReloadSessions();  // SkipRadiusReload is on unless set off
  Lookup("10.2.0.1", &found);
  EXPECT_EQ(found, 0);
  Write("TOLVA.INI", "[TOLVA]\r\nSkipRadiusReload=No\r\n");
  RadiusReloadSessions();
  EXPECT_EQ(Lookup("10.2.0.1", &found).MSISDN, "4917100");
  Lookup("10.2.0.2", &found);
  EXPECT_EQ(found, 0);
}

// Unescaping handles only \r and \n; an unknown escape such as \x and a trailing lone backslash
// pass through unchanged.
TEST(RadiusLogEscapeTest, CrAndLfRoundTrip) {
  EXPECT_EQ(EscapeCRLF("a\r\nb\rc\nd"), "a\\r\\nb\\rc\\nd");
  EXPECT_EQ(UnescapeCRLF("a\\r\\nb\\rc\\nd\\x\\"), "a\r\nb\rc\nd\\x\\");
}

}  // namespace
