// KAVRIXNT for real, copied into a temporary program directory with gateway
// stand-ins (scripts that note their name, their argument count and the stop
// signal they get): which program it runs, that stop signals reach the
// gateway, and that the host ends with the gateway's status.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The stand-in: notes "<name> <argc>", then waits for a stop signal or ends
// at once with the status in the file "end" when that exists.
const char kGatewayScript[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo \"$(basename \"$0\") $#\" >> \"$dir/gateway.log\"\n"
    "if [ -f \"$dir/end\" ]; then read how < \"$dir/end\"; [ \"$how\" = kill ] && kill -9 $$; exit \"$how\"; fi\n"
    "trap 'echo TERM >> \"$dir/gateway.log\"; exit 0' TERM\n"
    "trap 'echo INT >> \"$dir/gateway.log\"; exit 0' INT\n"
    "while :; do sleep 0.05; done\n";

class HostDir {
 public:
  HostDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hosttest.XXXXXX").string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl + "/";
    std::filesystem::copy_file(KAVRIXNT_PATH, dir_ + "KAVRIXNT");
  }
  ~HostDir() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Add(const std::string& name, const std::string& text, bool executable = true) {
    { std::ofstream(dir_ + name) << text; }
    std::filesystem::permissions(dir_ + name, std::filesystem::perms(executable ? 0755 : 0644));
  }
  std::string Log() const {
    std::ifstream in(dir_ + "gateway.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // blocked: the host starts with these signals blocked, as it inherits them
  // from a starter that blocks them.
  bool Start(std::initializer_list<int> blocked = {}) {
    std::string path = dir_ + "KAVRIXNT";
    char* argv[] = {path.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : blocked) sigaddset(&mask, sig);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const bool started = posix_spawn(&pid_, path.c_str(), nullptr, &attr, argv, environ) == 0;
    posix_spawnattr_destroy(&attr);
    return started;
  }
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (Log() == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The host's exit status, -1 when it did not end normally.
  int ExitStatus() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(ServiceHost, PassesStopSignalsOnAndEndsWithTheGatewayStatus) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    HostDir host;
    host.Add("KAVRIXS", kGatewayScript);
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(host.WaitForLog("KAVRIXS 0\n")) << host.Log();
    host.Signal(sig);
    EXPECT_EQ(host.ExitStatus(), 0);
    EXPECT_EQ(host.Log(), std::string("KAVRIXS 0\n") + (sig == SIGTERM ? "TERM\n" : "INT\n"));
  }
}

// The stand-in notes the signals it was started with blocked (SigBlk,
// hexadecimal; read by the shell itself, as a command it starts would see the
// shell's mask of that moment) and the stop signal it gets.
const char kMaskScript[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$value\" >> \"$dir/gateway.log\"; done"
    " < /proc/self/status\n"
    "trap 'echo HUP >> \"$dir/gateway.log\"; exit 0' HUP\n"
    "while :; do sleep 0.05; done\n";

TEST(ServiceHost, GatewayStartsWithNoSignalBlockedWhenTheHostInheritsThemBlocked) {
  HostDir host;
  host.Add("KAVRIXS", kMaskScript);
  ASSERT_TRUE(host.Start({SIGTERM, SIGINT, SIGHUP, SIGQUIT}));
  ASSERT_TRUE(host.WaitForLog("0000000000000000\n")) << host.Log();
  host.Signal(SIGHUP);
  EXPECT_EQ(host.ExitStatus(), 0);
  EXPECT_EQ(host.Log(), "0000000000000000\nHUP\n");
}

TEST(ServiceHost, RunsTheFirstGatewayProgramPresent) {
  struct Case {
    std::vector<const char*> present;
    const char* runs;
  };
  const Case cases[] = {
      {{"KAVRIXS-WTLS", "KAVRIXS", "KAVRIXS64", "KAVRIXS64-RADIUS"}, "KAVRIXS64"},
      {{"KAVRIXS-WTLS", "KAVRIXS", "KAVRIXS-RADIUS"}, "KAVRIXS"},
      {{"KAVRIXS-WTLS", "KAVRIXS-RADIUS"}, "KAVRIXS-WTLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    HostDir host;
    for (const char* name : c.present) host.Add(name, kGatewayScript);
    host.Add("end", "5\n", false);
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(host.ExitStatus(), 5);
    EXPECT_EQ(host.Log(), std::string(c.runs) + " 0\n");
  }
}

TEST(ServiceHost, GatewayEndsOrNoneIsThere) {
  {
    HostDir host;
    host.Add("KAVRIXS", kGatewayScript);
    host.Add("end", "kill\n", false);
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(host.ExitStatus(), 128 + SIGKILL);
  }
  {
    HostDir host;
    host.Add("KAVRIXS", kGatewayScript, false);  // present but not executable
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(host.ExitStatus(), 255);
    EXPECT_EQ(host.Log(), "");
  }
}

}  // namespace
