// The systemd backend without a running manager: the unit text is a fixture,
// the unit goes to a temporary directory, and a fake systemctl records every
// argument vector it gets and answers "show" from a file the test writes.
#include "panel/systemd_service.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using panel::ServiceState;
using panel::SystemdServiceControl;
using paneltest::ReadFile;
using paneltest::TempDir;

const char kFakeSystemctl[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$*\" >> \"$dir/systemctl.calls\"\n"
    "if [ \"$1\" = show ]; then cat \"$dir/active.state\"; fi\n"
    "exit 0\n";

TEST(SystemdUnitText, Fixture) {
  panel::ServiceConfig config;
  config.program_path = "/opt/kavrix/KAVRIXNT";
  EXPECT_EQ(panel::SystemdUnitText(config),
            "[Unit]\n"
            "Description=Vek.WAP Proxy Gateway Service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/kavrix/KAVRIXNT\"\n"
            "KillMode=process\n"
            "TimeoutStopSec=330\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnitText, ProgramPathStaysLiteral) {
  struct Case {
    const char* path;
    const char* exec_start;  // nullptr: refused
  };
  const Case cases[] = {
      {"/opt/my dir/KAVRIXNT", "ExecStart=\"/opt/my dir/KAVRIXNT\"\n"},
      {"/opt/50%/$HOME/KAVRIXNT", "ExecStart=\"/opt/50%%/$$HOME/KAVRIXNT\"\n"},
      {"/opt/a\"b\\c/KAVRIXNT", "ExecStart=\"/opt/a\\\"b\\\\c/KAVRIXNT\"\n"},
      {"/opt/x\n[Service]\nExecStartPre=/bin/evil/KAVRIXNT", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    panel::ServiceConfig config;
    config.program_path = c.path;
    const std::string text = panel::SystemdUnitText(config);
    if (c.exec_start)
      EXPECT_NE(text.find(c.exec_start), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
  }
}

TEST(SystemdService, DrivesSystemctlWithArgumentVectors) {
  TempDir dir;
  paneltest::WriteFile(dir + "systemctl", kFakeSystemctl, true);
  SystemdServiceControl service(dir + "KAVRIX.service", dir + "systemctl");
  EXPECT_TRUE(service.CanManage());
  EXPECT_FALSE(service.Exists());

  panel::ServiceConfig config;
  config.program_path = "/opt/kavrix/KAVRIXNT";
  ASSERT_EQ(service.CreateOrReconfigure(config), 0);
  EXPECT_TRUE(service.Exists());
  EXPECT_EQ(ReadFile(dir + "KAVRIX.service"), panel::SystemdUnitText(config));
  EXPECT_TRUE(service.Start());
  EXPECT_TRUE(service.SendStop());

  struct Case {
    const char* active_state;
    ServiceState state;
  };
  const Case cases[] = {
      {"activating\n", ServiceState::kStartPending}, {"active\n", ServiceState::kRunning},
      {"reloading\n", ServiceState::kRunning},       {"deactivating\n", ServiceState::kStopPending},
      {"inactive\n", ServiceState::kStopped},        {"failed\n", ServiceState::kStopped},
      {"", ServiceState::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active_state);
    paneltest::WriteFile(dir + "active.state", c.active_state);
    EXPECT_EQ(service.State(), c.state);
  }

  ASSERT_TRUE(service.Delete());
  EXPECT_FALSE(service.Exists());
  std::string expected =
      "daemon-reload\n"
      "enable KAVRIX.service\n"
      "start --no-block KAVRIX.service\n"
      "stop --no-block KAVRIX.service\n";
  for (size_t i = 0; i < std::size(cases); ++i) expected += "show -p ActiveState --value KAVRIX.service\n";
  expected += "disable KAVRIX.service\ndaemon-reload\n";
  EXPECT_EQ(ReadFile(dir + "systemctl.calls"), expected);
}

TEST(SystemdService, UnitWriteFailureIsReported) {
  TempDir dir;
  SystemdServiceControl service(dir + "missing/KAVRIX.service", dir + "systemctl");
  panel::ServiceConfig config;
  config.program_path = "/opt/kavrix/KAVRIXNT";
  EXPECT_EQ(service.CreateOrReconfigure(config), ENOENT);
  EXPECT_FALSE(service.CanManage());
  EXPECT_EQ(service.State(), ServiceState::kStopped) << "a systemctl that cannot run";
}

}  // namespace
