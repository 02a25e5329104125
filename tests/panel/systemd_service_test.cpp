// The systemd backend without a running manager: the unit text is a fixture,
// the unit goes to a temporary directory, and a fake systemctl records every
// argument vector it gets and answers "show" from a file the test writes.
#include "panel/systemd_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

namespace {

using panel::ServiceState;
using panel::SystemdServiceControl;
using paneltest::ReadFile;
using paneltest::TempDir;

// Appends each call's arguments, joined by spaces, as one line to systemctl.calls beside the
// script; for "show" it prints active.state, and it always exits 0.
const char kFakeSystemctl[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$*\" >> \"$dir/systemctl.calls\"\n"
    "if [ \"$1\" = show ]; then cat \"$dir/active.state\"; fi\n"
    "exit 0\n";

// A configuration that yields a full unit: program path, account and one writable directory.
panel::ServiceConfig Config(const std::string& program_path = "/opt/kavrix/KAVRIXNT") {
  panel::ServiceConfig config;
  config.program_path = program_path;
  config.user = "kavrix";
  config.group = "kavrix";
  config.write_paths = {"/opt/kavrix"};
  return config;
}

// The exact text: a write path holding a space is quoted whole with its leading "-" inside the
// quotes, the read path /srv/logs adds no line of its own, and ProtectHome and PrivateTmp stay on
// because no path lies under /home, /root, /tmp or /var/tmp.
TEST(SystemdUnitText, Fixture) {
  panel::ServiceConfig config = Config();
  config.write_paths.push_back("-/var/lib/kavrix reports");
  config.read_paths = {"/srv/logs"};
  EXPECT_EQ(panel::SystemdUnitText(config),
            "[Unit]\n"
            "Description=Vek.WAP Proxy Gateway Service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/kavrix/KAVRIXNT\"\n"
            "KillMode=process\n"
            "TimeoutStopSec=330\n"
            "LimitNOFILE=65536\n"
            "User=kavrix\n"
            "Group=kavrix\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=\"/opt/kavrix\" \"-/var/lib/kavrix reports\"\n"
            "PrivateTmp=yes\n"
            "ProtectHome=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnitText, AccountAndDirectories) {
  struct Case {
    const char* what;
    std::function<void(panel::ServiceConfig&)> change;
    const char* expect;  // a line of the text; nullptr: no unit at all
    bool protect_home;
    // Most cases leave PrivateTmp on; only the /tmp and /var/tmp cases set it false.
    bool private_tmp = true;
  };
  // Empty or multi-line account names, no writable directory and control characters refuse the
  // unit; "%" is doubled and quotes and backslashes escaped; a path under /home or /root, writable
  // or read-only, turns ProtectHome off, but "/homestead" does not; /tmp and /var/tmp turn
  // PrivateTmp off.
  const Case cases[] = {
      {"no user", [](auto& c) { c.user = ""; }, nullptr, false},
      {"no group", [](auto& c) { c.group = ""; }, nullptr, false},
      {"a user that is no name", [](auto& c) { c.user = "root\nUser=x"; }, nullptr, false},
      {"no directory", [](auto& c) { c.write_paths.clear(); }, nullptr, false},
      {"a control character in a directory", [](auto& c) { c.write_paths = {"/opt/a\nb"}; }, nullptr, false},
      {"numbers", [](auto& c) { c.user = "1001"; c.group = "1002"; }, "User=1001\nGroup=1002\n", true},
      {"quotes, backslash, specifier and variable", [](auto& c) { c.write_paths = {"/opt/a\"b\\c%d$e"}; },
       "ReadWritePaths=\"/opt/a\\\"b\\\\c%%d$e\"\n", true},
      {"program directory in /home", [](auto& c) { c.write_paths = {"/home/op/kavrix"}; },
       "ReadWritePaths=\"/home/op/kavrix\"\n", false},
      {"program directory in /root", [](auto& c) { c.write_paths = {"/root/kavrix"}; }, "ReadWritePaths", false},
      {"report directory in /home", [](auto& c) { c.write_paths.push_back("-/home/op/reports"); }, "ReadWritePaths",
       false},
      {"log directory in /home", [](auto& c) { c.read_paths = {"/home/op/logs"}; }, "ReadWritePaths", false},
      {"a directory named like home", [](auto& c) { c.write_paths = {"/homestead/kavrix"}; }, "ReadWritePaths",
       true},
      {"program directory in /tmp", [](auto& c) { c.write_paths = {"/tmp/kavrix"}; }, "ReadWritePaths", true, false},
      {"log directory in /var/tmp", [](auto& c) { c.read_paths = {"/var/tmp/logs"}; }, "ReadWritePaths", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel::ServiceConfig config = Config();
    c.change(config);
    const std::string text = panel::SystemdUnitText(config);
    // A refused configuration gives an empty string, not a partial unit.
    if (!c.expect) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    EXPECT_EQ(text.find("ProtectHome=yes\n") != std::string::npos, c.protect_home) << text;
    EXPECT_EQ(text.find("PrivateTmp=yes\n") != std::string::npos, c.private_tmp) << text;
  }
}

// ExecStart keeps a path literal: the space stays inside the quotes, "%" becomes "%%", "$" becomes
// "$$", quotes and backslashes are escaped, and a newline, which could start new unit lines,
// refuses the whole unit.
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
    const std::string text = panel::SystemdUnitText(Config(c.path));
    if (c.exec_start)
      EXPECT_NE(text.find(c.exec_start), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
  }
}

TEST(SystemdService, DrivesSystemctlWithArgumentVectors) {
  TempDir dir;
  paneltest::WriteFile(dir + "systemctl", kFakeSystemctl, true);
  // The service is given the unit file path and the systemctl to run.
  SystemdServiceControl service(dir + "KAVRIX.service", dir + "systemctl");
  EXPECT_TRUE(service.CanManage());
  EXPECT_FALSE(service.Exists());

  const panel::ServiceConfig config = Config();
  // 0 means success; failures come back as an error number, as ENOENT below.
  ASSERT_EQ(service.CreateOrReconfigure(config), 0);
  EXPECT_TRUE(service.Exists());
  EXPECT_EQ(ReadFile(dir + "KAVRIX.service"), panel::SystemdUnitText(config));
  EXPECT_TRUE(service.Start());
  EXPECT_TRUE(service.SendStop());

  struct Case {
    const char* active_state;
    ServiceState state;
  };
  // Every state line the fake prints maps to one state; an empty answer counts as stopped.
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
  // The recorded calls show the order: a daemon-reload before enable, start and stop with
  // --no-block, one show per state query, and on Delete a disable followed by a daemon-reload.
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
  // The unit's directory does not exist and no systemctl script is written, so the write fails
  // with ENOENT and CanManage is false.
  SystemdServiceControl service(dir + "missing/KAVRIX.service", dir + "systemctl");
  EXPECT_EQ(service.CreateOrReconfigure(Config()), ENOENT);
  EXPECT_FALSE(service.CanManage());
  EXPECT_EQ(service.State(), ServiceState::kStopped) << "a systemctl that cannot run";
}

}  // namespace
