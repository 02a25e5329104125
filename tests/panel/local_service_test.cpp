// The local backend for real: the record file KAVRIX.SVC, the real KAVRIXNT
// copied into a temporary program directory running a gateway stand-in (a
// script that notes its start and its stop signal), and the pid rule: a
// recorded pid that no longer runs the recorded host is never signalled; a
// raised panel's record stays the directory owner's, what it names runs as
// that owner, and its stop reaches only the owner's host of the directory.
#include "panel/local_service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "panel/gateway_service.h"
#include "panel/raised_rights.h"
#include "panel/remove_service_run.h"
#include "platform/spawn.h"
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

// Field 22 of /proc/<pid>/stat: the process's start time.
uint64_t StartTime(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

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
  panel::ServiceRecord record;
  record.config = p.config;
  record.pid = getpid();
  record.pid_start = StartTime(getpid());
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

// The raised panel's program directory: owned by another account, with the
// rule taken as the raised panel takes it at start.
struct RaisedDir {
  static constexpr uid_t kOwner = 4321;
  static constexpr gid_t kGroup = 4322;
  TempDir base;
  std::string dir = base + "prog/";
  plat::KeptReplaceRule rule;
  RaisedDir() {
    // The owner reaches the directory through the temporary one.
    std::filesystem::permissions(base.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(dir);
    Give(dir);
    rule = panel::RaisedRule(dir);
  }
  static void Give(const std::string& path) { EXPECT_EQ(chown(path.c_str(), kOwner, kGroup), 0) << path; }
  // A file the owner wrote.
  static void Write(const std::string& path, const std::string& text, bool executable = false) {
    paneltest::WriteFile(path, text, executable);
    Give(path);
  }
  static void WriteRecord(const std::string& dir, const std::string& program, pid_t pid = 0, uint64_t start = 0) {
    panel::ServiceRecord record;
    record.config.program_path = program;
    record.pid = pid;
    record.pid_start = start;
    Write(dir + panel::kServiceRecordFile, panel::FormatServiceRecord(record));
  }
};

// Runs program with args as uid and gid, SIGTERM blocked (a SIGTERM sent to
// it stays pending, where the test reads it): its pid once it has executed.
pid_t StartHeld(const std::string& program, const std::vector<std::string>& args, uid_t uid, gid_t gid) {
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
           std::filesystem::canonical(program);
  })) << program;
  return pid;
}

// True when a SIGTERM waits for pid (sent to it, blocked by it).
bool TermPending(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  unsigned long long pending = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
      pending |= std::stoull(line.substr(7), nullptr, 16);
  }
  return (pending >> (SIGTERM - 1)) & 1;
}

void EndHeld(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

// What a raised panel's record names runs as the directory's owner, and a
// record is read only in the directory opened at start: a directory put in
// the opened one's place, holding a record of its own, starts nothing.
TEST(LocalService, RaisedPanelRunsWhatTheOwnersRecordNamesAsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "a raised panel runs as root";
  const std::string kScript =
      "#!/bin/sh\n"
      "id -u > \"$(dirname \"$0\")/ran.tmp\"; id -G >> \"$(dirname \"$0\")/ran.tmp\"\n"
      "mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran\"\n";
  struct Case {
    const char* what;
    bool swap;       // the directory's path swapped for the owner's other directory
    bool starts;     // Start reports a start
  };
  const Case cases[] = {{"another program in the record", false, true},
                        {"the directory swapped for the owner's", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RaisedDir r;
    panel::LocalServiceControl service(r.dir, r.rule);
    std::string where = r.dir;
    if (c.swap) {
      std::filesystem::rename(r.base + "prog", r.base + "opened");
      std::filesystem::create_directory(r.dir);
      RaisedDir::Give(r.dir);
    }
    RaisedDir::Write(where + "other.sh", kScript, true);
    RaisedDir::WriteRecord(where, where + "other.sh");
    const bool started = service.Start();
    EXPECT_EQ(started, c.starts);
    if (started) {
      ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(where + "ran"); }));
      EXPECT_EQ(ReadFile(where + "ran"), "4321\n4322\n") << "run as the owner, in the owner's group only";
    }
    plat::ReapChildren();
  }
}

// A raised panel's stop (the Stop button, unticking "Run as a Service", the
// removal run) signals the recorded pid only when the directory's owner is
// its real user and it runs the directory's KAVRIXNT.
TEST(LocalService, RaisedPanelStopsOnlyTheOwnersHostOfTheDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "a raised panel runs as root";
  struct Case {
    const char* what;
    bool as_owner;
    bool in_dir;  // runs the directory's KAVRIXNT (a copy of sleep), else sleep itself
    bool stopped;
  };
  const Case cases[] = {
      {"root's sleep named as the program", false, false, false},
      {"root running the directory's KAVRIXNT", false, true, false},
      {"the owner's sleep named as the program", true, false, false},
      {"the owner running the directory's KAVRIXNT", true, true, true},
  };
  struct Path {
    const char* what;
    std::function<void(panel::PanelEnv&)> stop;
  };
  const Path paths[] = {
      {"Stop", [](panel::PanelEnv& env) { panel::StopGateway(env); }},
      {"Run as a Service unticked",
       [](panel::PanelEnv& env) {
         panel::StopGateway(env);
         panel::RemoveGatewayService(env);
       }},
      {"-REMOVESERVICE", [](panel::PanelEnv& env) { panel::RunRemoveService(env); }},
  };
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  for (const Case& c : cases) {
    for (const Path& p : paths) {
      SCOPED_TRACE(std::string(c.what) + ", " + p.what);
      RaisedDir r;
      paneltest::CopyProgram(sleep, r.dir + "KAVRIXNT");
      RaisedDir::Give(r.dir + "KAVRIXNT");
      const std::string program = c.in_dir ? r.dir + "KAVRIXNT" : sleep;
      const pid_t pid = StartHeld(program, {"60"}, c.as_owner ? RaisedDir::kOwner : 0,
                                  c.as_owner ? RaisedDir::kGroup : 0);
      RaisedDir::WriteRecord(r.dir, program, pid, StartTime(pid));
      panel::LocalServiceControl service(r.dir, r.rule);
      panel::PanelEnv env(r.dir, service);
      env.write_rule = r.rule;
      env.gateway_stats = "kavrix_paneltest_raised_gw_" + std::to_string(getpid());
      env.radius_stats = "kavrix_paneltest_raised_rad_" + std::to_string(getpid());
      env.show_message = [](const std::string&) {};
      p.stop(env);
      EXPECT_EQ(TermPending(pid), c.stopped);
      EndHeld(pid);
    }
  }
}

// With the record the raised panel writes itself, the host starts as the
// directory's owner (no other group, nothing of the panel's environment),
// shows as running and stops.
TEST(LocalService, RaisedPanelStartsAndStopsTheHostAsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "a raised panel runs as root";
  RaisedDir r;
  paneltest::CopyProgram(KAVRIXNT_PATH, r.dir + "KAVRIXNT");
  RaisedDir::Give(r.dir + "KAVRIXNT");
  RaisedDir::Write(r.dir + "KAVRIXS",
                   "#!/bin/sh\n"
                   "log=\"$(dirname \"$0\")/gateway.log\"\n"
                   "echo \"$(id -u) $(id -G) $HOME ${KAVRIX_PANEL_MARK:-clean}\" >> \"$log\"\n"
                   "trap 'echo stopped >> \"$log\"; exit 0' TERM\n"
                   "while :; do sleep 0.05; done\n",
                   true);
  panel::LocalServiceControl service(r.dir, r.rule);
  panel::ServiceConfig config;
  config.program_path = r.dir + "KAVRIXNT";
  ASSERT_EQ(service.CreateOrReconfigure(config), 0);
  setenv("KAVRIX_PANEL_MARK", "inherited", 1);
  const bool started = service.Start();
  unsetenv("KAVRIX_PANEL_MARK");
  ASSERT_TRUE(started);
  const pid_t host = service.HostPid();
  ASSERT_GT(host, 0);
  EXPECT_EQ(service.State(), ServiceState::kRunning);
  const std::string log = r.dir + "gateway.log";
  ASSERT_TRUE(WaitFor([&] { return paneltest::CountLines(ReadFile(log)) == 1; }));
  EXPECT_EQ(ReadFile(log), "4321 4322 / clean\n");
  ASSERT_TRUE(service.SendStop());
  ASSERT_TRUE(WaitFor([&] { return service.State() == ServiceState::kStopped; }));
  EXPECT_EQ(ReadFile(log), "4321 4322 / clean\nstopped\n");
}

}  // namespace
