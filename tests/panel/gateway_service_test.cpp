// The service functions over the fake backend and real statistics areas:
// install and reinstall with the firewall helper run once per gateway program
// present, the Part's messages, the installed and running answers, removal,
// and StopGateway against fake gateways in forked children (one that sees the
// stop word and goes, a crashed one, one that never goes, one of another
// account that is not the directory's owner). Area names carry
// the pid, so parallel runs never meet on the fixed names.
#include "panel/gateway_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_service.h"
#include "panel/stats_areas.h"
#include "platform/named_area.h"
#include "test_util.h"

namespace {

using panel::PanelEnv;
using panel::ServiceState;
using paneltest::FakeService;
using paneltest::TempDir;

std::string Unique(const char* what) { return "kavrix_paneltest_" + std::string(what) + "_" + std::to_string(getpid()); }

struct Env {
  FakeService service;
  TempDir dir;
  PanelEnv env{dir.path(), service};
  std::vector<std::string> messages;
  Env() {
    env.gateway_stats = Unique("gw");
    env.radius_stats = Unique("rad");
    env.show_message = [this](const std::string& text) { messages.push_back(text); };
  }
};

// A gateway stand-in in a forked child that holds the gateway's area (and the
// RADIUS instance's when asked). How it ends:
//   kObeys  - closes its areas once it sees the stop word (exit 0 when the
//             RADIUS area's word was set too, else 1);
//   kCrash  - exits without closing, leaving a stale name behind;
//   kIgnore - holds on until it is killed.
class FakeGateway {
 public:
  enum Mode { kObeys, kCrash, kIgnore };
  // account: the user the child runs as (its own when -1).
  FakeGateway(const PanelEnv& env, Mode mode, bool with_radius, uid_t account = static_cast<uid_t>(-1)) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (account != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(account) != 0 || setuid(account) != 0))
        _exit(4);
      plat::NamedArea gw, rad;
      bool ok = gw.Create(env.gateway_stats, panel::kStatsAreaBytes) == plat::NamedArea::kCreated;
      if (with_radius) ok = ok && rad.Create(env.radius_stats, panel::kStatsAreaBytes) == plat::NamedArea::kCreated;
      char state = ok ? 'r' : 'f';
      if (write(ready[1], &state, 1) != 1 || !ok) _exit(3);
      if (mode == kCrash) _exit(0);
      panel::StatsRecord words, radius_words;
      words.Attach(gw);
      radius_words.Attach(rad);
      for (;;) {
        if (mode == kObeys && words.Get(panel::kStopRequest) != 0) {
          const bool radius_told = !with_radius || radius_words.Get(panel::kStopRequest) == 1;
          rad.Close();
          gw.Close();
          _exit(radius_told ? 0 : 1);
        }
        usleep(20000);
      }
    }
    close(ready[1]);
    char state = 0;
    started_ = pid_ > 0 && read(ready[0], &state, 1) == 1 && state == 'r';
    close(ready[0]);
  }
  ~FakeGateway() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  int Wait() {
    int status = -1;
    if (waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(InstallGatewayService, CreatesThenReconfiguresAndStarts) {
  Env e;
  ASSERT_EQ(panel::InstallGatewayService(e.env), 1);
  EXPECT_EQ(e.service.config.name, "KAVRIX");
  EXPECT_EQ(e.service.config.display_name, "Vek.WAP Proxy Gateway Service");
  EXPECT_EQ(e.service.config.program_path, e.dir + "KAVRIXNT");
  EXPECT_TRUE(e.service.config.auto_start);
  EXPECT_FALSE(e.service.config.user.empty());
  EXPECT_EQ(e.service.config.write_paths.size(), 1u);
  EXPECT_EQ(panel::IsServiceInstalled(e.env), 1);
  ASSERT_EQ(panel::InstallGatewayService(e.env), 1);
  EXPECT_EQ(e.service.calls, (std::vector<std::string>{"create", "start", "reconfigure", "start"}));
  EXPECT_TRUE(e.messages.empty());
}

TEST(InstallGatewayService, RefusalsShowTheirMessage) {
  {
    Env e;
    e.service.can_manage = false;
    EXPECT_EQ(panel::InstallGatewayService(e.env), 0);
    EXPECT_EQ(e.messages, std::vector<std::string>{"Administrator rights are required for Windows service installation."});
    EXPECT_TRUE(e.service.calls.empty());
  }
  {
    Env e;
    e.service.create_error = 13;
    EXPECT_EQ(panel::InstallGatewayService(e.env), 0);
    EXPECT_EQ(e.messages, std::vector<std::string>{"CreateService Failed, Error = 13."});
    EXPECT_EQ(e.service.calls, std::vector<std::string>{"create"}) << "no start after a failed creation";
  }
  {
    Env e;
    paneltest::WriteFile(e.dir + "KORBELIN", "#!/bin/sh\n", true);
    paneltest::WriteFile(e.dir + "KAVRIXS", "#!/bin/sh\n", true);
    bool spawned = false;
    e.env.spawn = [&](const std::string&, const std::vector<std::string>&) { return spawned = true; };
    chmod(e.dir.path().c_str(), 0777);
    EXPECT_EQ(panel::InstallGatewayService(e.env), 0);
    ASSERT_EQ(e.messages.size(), 1u);
    EXPECT_NE(e.messages[0].find("can be written by other accounts"), std::string::npos) << e.messages[0];
    EXPECT_TRUE(e.service.calls.empty());
    EXPECT_FALSE(spawned) << "nothing of an unsafe directory runs";
  }
}

TEST(InstallGatewayService, FirewallHelperRunsOncePerGatewayProgramPresent) {
  Env e;
  int spawned = 0;
  e.env.spawn = [&](const std::string& path, const std::vector<std::string>& args) {
    ++spawned;
    return panel::SpawnProgram(path, args);
  };
  // Without the helper nothing runs, and the service is installed all the same.
  paneltest::WriteFile(e.dir + "KAVRIXS", "x", true);
  paneltest::WriteFile(e.dir + "KAVRIXS64", "x", true);
  ASSERT_EQ(panel::InstallGatewayService(e.env), 1);
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(e.service.exists);

  paneltest::WriteFile(e.dir + "KORBELIN",
                       "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" >> \"$(dirname \"$0\")/korbelin.runs\"\n",
                       true);
  ASSERT_EQ(panel::InstallGatewayService(e.env), 1);
  EXPECT_EQ(spawned, 2);
  ASSERT_TRUE(paneltest::WaitFor([&] { return paneltest::CountLines(paneltest::ReadFile(e.dir + "korbelin.runs")) == 2; }));
  const std::string runs = paneltest::ReadFile(e.dir + "korbelin.runs");
  // The helpers run side by side, so their lines may come in either order.
  EXPECT_NE(runs.find("2|" + e.dir.path() + "KAVRIXS64|Vek.WAP Proxy Gateway Service\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find("2|" + e.dir.path() + "KAVRIXS|Vek.WAP Proxy Gateway Service\n"), std::string::npos) << runs;
}

TEST(IsGatewayRunning, ServiceStateOrALiveGatewayArea) {
  struct Case {
    bool exists;
    ServiceState state;
    bool console_gateway;
    int running;
  };
  const Case cases[] = {
      {false, ServiceState::kStopped, false, 0},    {true, ServiceState::kStopped, false, 0},
      {true, ServiceState::kStartPending, false, 1}, {true, ServiceState::kRunning, false, 1},
      {true, ServiceState::kStopPending, false, 1},  {false, ServiceState::kStopped, true, 1},
      {true, ServiceState::kStopped, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "exists " << c.exists << " state " << static_cast<int>(c.state)
                                    << " console " << c.console_gateway);
    Env e;
    e.service.exists = c.exists;
    e.service.state = c.state;
    std::unique_ptr<FakeGateway> gw;
    if (c.console_gateway) {
      gw = std::make_unique<FakeGateway>(e.env, FakeGateway::kIgnore, false);
      ASSERT_TRUE(gw->started());
    }
    EXPECT_EQ(panel::IsServiceInstalled(e.env), c.exists ? 1 : 0);
    EXPECT_EQ(panel::IsGatewayRunning(e.env), c.running);
  }
}

TEST(RemoveGatewayService, StopsAndDeletesWhatExists) {
  struct Case {
    bool can_manage, exists, delete_ok;
    int result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {false, true, true, 0, {}},
      {true, false, true, 1, {}},
      {true, true, true, 1, {"stop", "delete"}},
      {true, true, false, 0, {"stop", "delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manage " << c.can_manage << " exists " << c.exists << " delete " << c.delete_ok);
    Env e;
    e.service.can_manage = c.can_manage;
    e.service.exists = c.exists;
    e.service.delete_ok = c.delete_ok;
    EXPECT_EQ(panel::RemoveGatewayService(e.env), c.result);
    EXPECT_EQ(e.service.calls, c.calls);
  }
}

TEST(StopGateway, GatewayAndRadiusInstanceSeeTheStopWordAndGo) {
  Env e;
  e.service.exists = true;
  e.service.state = ServiceState::kRunning;
  FakeGateway gw(e.env, FakeGateway::kObeys, true);
  ASSERT_TRUE(gw.started());
  EXPECT_EQ(panel::IsGatewayRunning(e.env), 1);
  const auto start = std::chrono::steady_clock::now();
  panel::StopGateway(e.env);
  EXPECT_LT(Seconds(start), 2.0);
  EXPECT_EQ(e.service.calls, std::vector<std::string>{"stop"});
  const int status = gw.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the RADIUS instance's word was not set: " << status;
  EXPECT_EQ(panel::IsGatewayRunning(e.env), 0);
}

TEST(StopGateway, NoOrStaleAreaMeansNotRunningAtOnce) {
  Env e;
  auto start = std::chrono::steady_clock::now();
  panel::StopGateway(e.env);
  EXPECT_LT(Seconds(start), 0.5);
  EXPECT_TRUE(e.service.calls.empty()) << "no service, no stop control";

  FakeGateway crashed(e.env, FakeGateway::kCrash, false);
  ASSERT_TRUE(crashed.started());
  crashed.Wait();
  ASSERT_EQ(access(("/dev/shm/" + e.env.gateway_stats).c_str(), F_OK), 0) << "the crash leaves the name";
  EXPECT_EQ(panel::IsGatewayRunning(e.env), 0);
  start = std::chrono::steady_clock::now();
  panel::StopGateway(e.env);
  EXPECT_LT(Seconds(start), 0.5);
  shm_unlink(("/" + e.env.gateway_stats).c_str());
}

TEST(StopGateway, WaitIsBounded) {
  Env e;
  e.env.stop_wait_ms = 1500;
  FakeGateway stuck(e.env, FakeGateway::kIgnore, false);
  ASSERT_TRUE(stuck.started());
  const auto start = std::chrono::steady_clock::now();
  panel::StopGateway(e.env);
  const double took = Seconds(start);
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 3.0);
  plat::NamedArea mapping;
  panel::StatsRecord record;
  ASSERT_EQ(panel::OpenGatewayStats(e.env, mapping, record), 1);
  EXPECT_EQ(record.Get(panel::kStopRequest), 1u);
  panel::CloseStats(mapping, record);
  EXPECT_FALSE(record.IsOpen());
  EXPECT_FALSE(mapping.IsOpen());
}

TEST(StopGateway, AreaOfAnotherAccountIsNoGateway) {
  if (geteuid() != 0) GTEST_SKIP() << "running a stand-in as another account needs root";
  constexpr uid_t kOther = 65534;
  Env e;
  shm_unlink(("/" + e.env.gateway_stats).c_str());  // a killed stand-in of an earlier test leaves its name
  FakeGateway other(e.env, FakeGateway::kObeys, false, kOther);
  ASSERT_TRUE(other.started());
  // Neither the panel's account, nor root, nor the directory's owner: its
  // area is taken for none, and no stop word is written into it.
  EXPECT_EQ(panel::IsGatewayRunning(e.env), 0);
  const auto start = std::chrono::steady_clock::now();
  panel::StopGateway(e.env);
  EXPECT_LT(Seconds(start), 0.5);
  int fd = shm_open(("/" + e.env.gateway_stats).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  uint32_t stop_word = 1;
  EXPECT_EQ(pread(fd, &stop_word, sizeof stop_word, 0), static_cast<ssize_t>(sizeof stop_word));
  EXPECT_EQ(stop_word, 0u);
  close(fd);

  // The same account owning the program directory is the service's account:
  // its gateway is read and stopped.
  ASSERT_EQ(chown(e.dir.path().c_str(), kOther, kOther), 0);
  EXPECT_EQ(panel::IsGatewayRunning(e.env), 1);
  panel::StopGateway(e.env);
  const int status = other.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(panel::IsGatewayRunning(e.env), 0);
}

}  // namespace
