// The local backend for real: the record file KAVRIX.SVC, the real KAVRIXNT
// copied into a temporary program directory running a gateway stand-in (a
// script that notes its start and its stop signal), and the pid rule: a
// recorded pid that no longer runs the recorded host is never signalled; a
// raised panel's record stays the directory owner's.
#include "panel/local_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "panel/raised_rights.h"
#include "test_util.h"

namespace {

using panel::LocalServiceControl;
using panel::ServiceState;
using paneltest::ReadFile;
using paneltest::TempDir;
using paneltest::WaitFor;

const char kGatewayScript[] =
    "#!/bin/sh\n"
    "log=\"$(dirname \"$0\")/gateway.log\"\n"
    "echo started >> \"$log\"\n"
    "trap 'echo stopped >> \"$log\"; exit 0' TERM\n"
    "while :; do sleep 0.05; done\n";

struct ProgramDir {
  TempDir dir;
  LocalServiceControl service{dir.path()};
  panel::ServiceConfig config;
  ProgramDir() {
    paneltest::CopyProgram(KAVRIXNT_PATH, dir + "KAVRIXNT");
    paneltest::WriteFile(dir + "KAVRIXS", kGatewayScript, true);
    config.program_path = dir + "KAVRIXNT";
  }
  std::string log() const { return ReadFile(dir + "gateway.log"); }
};

TEST(LocalService, InstallStartStateStopRemoveRoundTrip) {
  ProgramDir p;
  EXPECT_TRUE(p.service.CanManage());
  EXPECT_FALSE(p.service.Exists());
  EXPECT_FALSE(p.service.Start()) << "no service yet";

  ASSERT_EQ(p.service.CreateOrReconfigure(p.config), 0);
  EXPECT_TRUE(p.service.Exists());
  EXPECT_EQ(ReadFile(p.dir + "KAVRIX.SVC"),
            "Name=KAVRIX\nDisplayName=Vek.WAP Proxy Gateway Service\nProgram=" + p.dir.path() + "KAVRIXNT\n"
            "StartType=Automatic\nPid=0\nPidStart=0\n");
  EXPECT_EQ(p.service.State(), ServiceState::kStopped);
  EXPECT_FALSE(p.service.SendStop()) << "nothing runs";

  ASSERT_TRUE(p.service.Start());
  EXPECT_EQ(p.service.State(), ServiceState::kRunning);
  const pid_t host = p.service.HostPid();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(WaitFor([&] { return p.log() == "started\n"; }));
  EXPECT_FALSE(p.service.Start()) << "a running service is not started twice";

  // Reconfiguring a running service keeps its host.
  ASSERT_EQ(p.service.CreateOrReconfigure(p.config), 0);
  EXPECT_EQ(p.service.HostPid(), host);

  ASSERT_TRUE(p.service.SendStop());
  ASSERT_TRUE(WaitFor([&] { return p.service.State() == ServiceState::kStopped; }));
  EXPECT_EQ(p.log(), "started\nstopped\n") << "the host passed the stop on to the gateway";

  // Started again after a stop, then removed.
  ASSERT_TRUE(p.service.Start());
  ASSERT_TRUE(WaitFor([&] { return paneltest::CountLines(p.log()) == 3; }));
  ASSERT_TRUE(p.service.SendStop());
  ASSERT_TRUE(WaitFor([&] { return p.service.State() == ServiceState::kStopped; }));
  ASSERT_TRUE(p.service.Delete());
  EXPECT_FALSE(p.service.Exists());
  EXPECT_FALSE(p.service.Delete());
}

TEST(LocalService, RecordedPidOfAnotherProgramIsNeverSignalled) {
  ProgramDir p;
  ASSERT_EQ(p.service.CreateOrReconfigure(p.config), 0);
  // This test process as the recorded host: alive, but not KAVRIXNT.
  std::string stat = ReadFile("/proc/self/stat");
  std::string rest = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  panel::ServiceRecord record;
  record.config = p.config;
  record.pid = getpid();
  record.pid_start = std::stoull(field);
  paneltest::WriteFile(p.dir + "KAVRIX.SVC", panel::FormatServiceRecord(record));
  EXPECT_EQ(p.service.State(), ServiceState::kStopped);
  EXPECT_FALSE(p.service.SendStop());

  // The right program but another start time (a reused pid) does not count either.
  record.pid_start += 1;
  paneltest::WriteFile(p.dir + "KAVRIX.SVC", panel::FormatServiceRecord(record));
  EXPECT_EQ(p.service.HostPid(), 0);
}

TEST(LocalService, RefusesWhatCannotBeRecorded) {
  ProgramDir p;
  panel::ServiceConfig bad = p.config;
  bad.program_path += "\nPid=1";
  EXPECT_EQ(p.service.CreateOrReconfigure(bad), EINVAL);
  EXPECT_FALSE(p.service.Exists());

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"Program=/x/KAVRIXNT\nPid=12\nPidStart=34\n", true},
      {"Pid=12\n", false},                                // no program
      {"Program=/x/KAVRIXNT\nPid=-1\n", false},
      {"Program=/x/KAVRIXNT\nPid=99999999999\n", false},
      {"Program=/x/KAVRIXNT\nPidStart=1x\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    panel::ServiceRecord record;
    EXPECT_EQ(panel::ParseServiceRecord(c.text, record), c.ok);
  }
  panel::ServiceRecord record;
  ASSERT_TRUE(panel::ParseServiceRecord(cases[0].text, record));
  EXPECT_EQ(record.pid, 12);
  EXPECT_EQ(record.pid_start, 34u);
}

// A panel with raised rights (root for the directory's owner) writes the
// record under its rule: the owner's record stays the owner's, a new one is
// given to the owner, and a link in its place is refused, not followed.
TEST(LocalService, RaisedPanelKeepsTheRecordTheDirectoryOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  TempDir dir;
  const uid_t owner = 4321;
  const gid_t group = 4322;
  ASSERT_EQ(chown(dir.path().c_str(), owner, group), 0);
  LocalServiceControl service(dir.path(), panel::RaisedRule(dir.path()));
  panel::ServiceConfig config;
  config.program_path = dir + "KAVRIXNT";
  auto owned = [&] {
    struct stat st {};
    return lstat((dir + panel::kServiceRecordFile).c_str(), &st) == 0 && st.st_uid == owner && st.st_gid == group &&
           (st.st_mode & 07777) == 0644;
  };
  ASSERT_EQ(service.CreateOrReconfigure(config), 0);
  EXPECT_TRUE(owned()) << "created";
  config.display_name = "Again";
  ASSERT_EQ(service.CreateOrReconfigure(config), 0);
  EXPECT_TRUE(owned()) << "rewritten";

  std::filesystem::rename(dir + panel::kServiceRecordFile, dir + "elsewhere");
  std::filesystem::create_symlink(dir + "elsewhere", dir + panel::kServiceRecordFile);
  const std::string before = ReadFile(dir + "elsewhere");
  EXPECT_EQ(service.CreateOrReconfigure(config), ELOOP);
  EXPECT_EQ(ReadFile(dir + "elsewhere"), before);
  EXPECT_TRUE(std::filesystem::is_symlink(dir + panel::kServiceRecordFile));
}

}  // namespace
