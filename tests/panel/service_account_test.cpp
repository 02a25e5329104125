// The service's account and the program directory check: a directory, a
// directory above it or a program that another account could change refuses
// the install; a sticky directory above (as /tmp) does not; the account is the
// directory's owner and group, and the configured report directory is
// writable too.
#include "panel/service_account.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "test_util.h"

namespace {

using paneltest::TempDir;
using paneltest::WriteFile;

// Each case builds top/kavrix/ with two owner-only executables, changes one mode or entry, and
// checks only the end of the answer, because the start names the full temporary path.
TEST(UnsafeProgramPath, WhoMayChangeWhatRuns) {
  struct Case {
    const char* what;
    std::function<void(const std::string& top, const std::string& dir)> arrange;
    const char* refusal;  // the end of the answer; nullptr: safe
  };
  const Case cases[] = {
      {"owner-only directory and programs", [](auto&, auto&) {}, nullptr},
      {"world-writable directory", [](auto&, const std::string& dir) { chmod(dir.c_str(), 0777); },
       " can be written by other accounts"},
      {"group-writable directory", [](auto&, const std::string& dir) { chmod(dir.c_str(), 0775); },
       " can be written by other accounts"},
      {"world-writable directory above", [](const std::string& top, auto&) { chmod(top.c_str(), 0777); },
       " can be written by other accounts"},
      {"sticky world-writable directory above", [](const std::string& top, auto&) { chmod(top.c_str(), 01777); },
       nullptr},
      {"sticky but world-writable directory itself", [](auto&, const std::string& dir) { chmod(dir.c_str(), 01777); },
       " can be written by other accounts"},
      {"world-writable service host",
       [](auto&, const std::string& dir) { chmod((dir + "KAVRIXNT").c_str(), 0757); },
       "KAVRIXNT can be written by other accounts"},
      {"group-writable gateway", [](auto&, const std::string& dir) { chmod((dir + "KAVRIXS").c_str(), 0775); },
       "KAVRIXS can be written by other accounts"},
      {"gateway as a symbolic link",
       [](const std::string& top, const std::string& dir) {
         // The link target is an ordinary owner-only executable, so the refusal must come from the
         // link itself, not from the target's mode.
         WriteFile(top + "elsewhere", "#!/bin/sh\n", true);
         symlink((top + "elsewhere").c_str(), (dir + "KAVRIXS64").c_str());
       },
       "KAVRIXS64 is a symbolic link"},
      {"firewall helper as a directory", [](auto&, const std::string& dir) { mkdir((dir + "KORBELIN").c_str(), 0755); },
       "KORBELIN is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string top = tmp + "top";
    const std::string dir = top + "/kavrix/";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "KAVRIXNT", "#!/bin/sh\n", true);
    WriteFile(dir + "KAVRIXS", "#!/bin/sh\n", true);
    c.arrange(top, dir);
    // The effective uid is passed as the expected owner, so every file the test created counts as
    // the account's own.
    const std::string why = panel::UnsafeProgramPath(dir, geteuid());
    if (!c.refusal) {
      EXPECT_EQ(why, "");
    } else {
      // Checking the size first keeps substr from getting a start position past the end of a short
      // answer.
      ASSERT_GE(why.size(), std::string(c.refusal).size()) << why;
      EXPECT_EQ(why.substr(why.size() - std::string(c.refusal).size()), c.refusal) << why;
    }
  }
}

TEST(UnsafeProgramPath, ProgramOfAnotherAccount) {
  // Only root can hand a file to another uid with chown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir tmp;
  WriteFile(tmp + "KAVRIXS", "#!/bin/sh\n", true);
  // 54321 is simply a uid other than 0, the owner passed below.
  ASSERT_EQ(chown((tmp + "KAVRIXS").c_str(), 54321, 54321), 0);
  EXPECT_EQ(panel::UnsafeProgramPath(tmp.path(), 0), tmp + "KAVRIXS belongs to another account");
}

TEST(PrepareServiceAccount, OwnerGroupAndDirectories) {
  TempDir tmp;
  TempDir reports;
  // The temporary path ends in a slash (tmp + "TOLVA.INI" joins directly); stat and canonical get
  // the directory name without it.
  const std::string dir = tmp.path().substr(0, tmp.path().size() - 1);
  WriteFile(tmp + "TOLVA.INI", "[TOLVA]\r\nReportDirectory=" + reports.path() + "\r\nLogDirectory=" + dir +
                                   "/LOGS\r\n");
  panel::ServiceConfig config;
  ASSERT_EQ(panel::PrepareServiceAccount(tmp.path(), config), "");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_FALSE(config.user.empty());
  EXPECT_FALSE(config.group.empty());
  if (st.st_uid == 0) {
    EXPECT_EQ(config.user, "root");
  }
  // canonical resolves symbolic links in the temporary path, so the comparison matches however the
  // temporary root is reached.
  const std::string real_reports = std::filesystem::canonical(reports.path()).string();
  // The program directory comes first and the report directory second, the latter with a "-"
  // prefix.
  EXPECT_EQ(config.write_paths, (std::vector<std::string>{std::filesystem::canonical(dir).string(),
                                                          "-" + real_reports}));
  // LogDirectory is the program directory's LOGS, already covered by the writable program
  // directory, so no read path is added.
  EXPECT_TRUE(config.read_paths.empty()) << "the log directory lies in the program directory";

  // Making the program directory writable by everyone turns the same call into a refusal that
  // carries the unsafe-path reason and leaves the config's user unset.
  chmod(dir.c_str(), 0777);
  panel::ServiceConfig refused;
  const std::string why = panel::PrepareServiceAccount(tmp.path(), refused);
  EXPECT_EQ(why.rfind("The service is not installed: ", 0), 0u) << why;
  EXPECT_NE(why.find("can be written by other accounts"), std::string::npos) << why;
  EXPECT_TRUE(refused.user.empty());
}

}  // namespace
