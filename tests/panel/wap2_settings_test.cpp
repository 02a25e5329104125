// The WAP2 page's model: what it shows for fixture TOLVA.INI texts, the exact
// file after Apply (keys written and deleted, other lines untouched), the
// port refusal with the file unchanged, the MM1 live lines, and the TCP/IP
// tuning file after ticking and unticking "Enable WTCP Extensions".
#include "panel/tcp_dropin.h"
#include "panel/wap2_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/panel/test_util.h"

namespace {

using panel::Wap2Settings;

// Parses the fixture text into an IniFile and builds the page model from it; an empty text has no
// keys at all, so every field shows its default.
Wap2Settings Load(const std::string& text) {
  plat::IniFile ini;
  ini.LoadText(text);
  return panel::LoadWap2Settings(ini);
}

TEST(Wap2Settings, Load) {
  Wap2Settings defaults = Load("");
  EXPECT_FALSE(defaults.proxy_enabled);
  EXPECT_TRUE(defaults.compression && defaults.wml_compiler && defaults.wtcp_extensions && defaults.mm1_reject);
  EXPECT_FALSE(defaults.tunnel_non_standard || defaults.throttle);
  EXPECT_EQ(defaults.keep_alive_client, "300");
  EXPECT_EQ(defaults.keep_alive_server, "90");
  EXPECT_EQ(defaults.mm1_timeout, "");

  // Section and key names here differ in case from the file written elsewhere ("tolva",
  // "httpproxyport") and are still found. Boolean values "no", "On", "0" and "true" all parse.
  // "45abc" keeps its leading digits as "45", while "x9" has none and falls back to "90". A
  // present MM1SendReqLimit ticks the throttle, and a non-numeric MM1SendTimeout shows as "120".
  Wap2Settings s = Load(
      "[tolva]\nhttpproxyport=8080\nEnableCompression=no\nWMLCompression=On\nEnableWTCPExtensions=0\n"
      "TunnelNonStandardPorts=true\nKeepAliveToClient=45abc\nKeepAliveToServer=x9\n"
      "[MM1Proxy]\nMM1SendReqLimit=5/2\nMM1SendTimeout=abc\nMM1SendTimeoutReject=No\n");
  EXPECT_TRUE(s.proxy_enabled);
  EXPECT_EQ(s.port, "8080");
  EXPECT_FALSE(s.compression);
  EXPECT_TRUE(s.wml_compiler);
  EXPECT_FALSE(s.wtcp_extensions);
  EXPECT_TRUE(s.tunnel_non_standard);
  EXPECT_EQ(s.keep_alive_client, "45");
  EXPECT_EQ(s.keep_alive_server, "90");
  EXPECT_TRUE(s.throttle);
  EXPECT_EQ(s.mm1_requests, "5");
  EXPECT_EQ(s.mm1_interval, "2");
  EXPECT_EQ(s.mm1_timeout, "120");
  EXPECT_FALSE(s.mm1_reject);

  // "a5/2" does not start with a digit, so it leaves the throttle unticked with blank edits. "7"
  // has no slash and "3/x" has an unreadable interval, so both show interval "1". Unlike the
  // keep-alive values, "5abc" is shown as written. The timeout edit is filled only when the
  // throttle is ticked.
  struct Case {
    const char* limit;
    bool throttle;
    const char* requests;
    const char* interval;
  } limits[] = {{"5/2", true, "5", "2"}, {"a5/2", false, "", ""}, {"7", true, "7", "1"},
                {"3/x", true, "3", "1"}, {"5abc/2", true, "5abc", "2"}, {"", false, "", ""}};
  for (const auto& c : limits) {
    Wap2Settings t = Load(std::string("[MM1Proxy]\nMM1SendReqLimit=") + c.limit + "\nMM1SendTimeout=30\n");
    EXPECT_EQ(t.throttle, c.throttle) << c.limit;
    EXPECT_EQ(t.mm1_requests, c.requests) << c.limit;
    EXPECT_EQ(t.mm1_interval, c.interval) << c.limit;
    EXPECT_EQ(t.mm1_timeout, c.throttle ? "30" : "") << c.limit;
  }
}

// A port counts only as a whole number from 1 to 65535: "80x" and "65536" are refused while " 81 "
// is accepted. With the proxy unticked, the port is not checked at all.
TEST(Wap2Settings, PortRefusals) {
  Wap2Settings s;
  s.proxy_enabled = true;
  for (const char* port : {"abc", "", "0", "70000", "65536", "80x", "-1"}) {
    s.port = port;
    auto refusal = panel::ValidateWap2Settings(s);
    ASSERT_TRUE(refusal) << port;
    EXPECT_EQ(refusal->text, "Please specify a port number for the HTTP Proxy Server");
    EXPECT_EQ(refusal->icon, panel::MessageIcon::kWarning);
    EXPECT_EQ(refusal->focus, panel::Wap2Field::kPort);
  }
  for (const char* port : {"1", "8080", "65535", " 81 "}) {
    s.port = port;
    EXPECT_FALSE(panel::ValidateWap2Settings(s)) << port;
  }
  s.proxy_enabled = false;
  s.port = "abc";
  EXPECT_FALSE(panel::ValidateWap2Settings(s));
}

// Paths are made by appending file names to dir_, so each test gets fresh INI and tuning paths in
// its own temporary directory.
class Wap2Apply : public ::testing::Test {
 protected:
  std::string Ini() const { return dir_ + "TOLVA.INI"; }
  std::string Tcp() const { return dir_ + "60-kavrix-tcpip.conf"; }
  paneltest::TempDir dir_;
};

// The expected file keeps CRLF endings, the comment line and the unrelated Debug key. "0081" is
// written as "81", and booleans are written as Yes/No. An empty client keep-alive is written as
// the default 300, but "0" is kept. The default throttle is unticked, so all three MM1Proxy keys
// go while the section header stays.
TEST_F(Wap2Apply, WritesTheKeys) {
  paneltest::WriteFile(Ini(), "; gateway settings\r\n[TOLVA]\r\nDebug=Yes\r\nHttpProxyPort=8080\r\n"
                              "[MM1Proxy]\r\nMM1SendReqLimit=5/2\r\nMM1SendTimeout=60\r\nMM1SendTimeoutReject=Yes\r\n");
  Wap2Settings s;
  s.proxy_enabled = true;
  s.port = "0081";
  s.compression = false;
  s.tunnel_non_standard = true;
  s.keep_alive_client = "";
  s.keep_alive_server = "0";
  s.wtcp_extensions = false;
  // Starting err at -1 shows that Apply stores 0 on success rather than leaving it untouched.
  int err = -1;
  EXPECT_FALSE(panel::ApplyWap2Settings(Ini(), Tcp(), s, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(paneltest::ReadFile(Ini()),
            "; gateway settings\r\n[TOLVA]\r\nDebug=Yes\r\nHttpProxyPort=81\r\nEnableCompression=No\r\n"
            "WMLCompression=Yes\r\nEnableWTCPExtensions=No\r\nTunnelNonStandardPorts=Yes\r\nKeepAliveToClient=300\r\n"
            "KeepAliveToServer=0\r\n[MM1Proxy]\r\n");

  // Unticked proxy deletes the port; a ticked throttle with empty edits writes 1/1.
  s.proxy_enabled = false;
  // With the throttle ticked and both edits empty, "1/1" is written. The empty timeout still
  // writes the key with an empty value, so Get returns "" instead of the fallback "x". Reloading
  // the written file ticks the throttle again.
  s.throttle = true;
  s.mm1_timeout = "";
  s.mm1_reject = false;
  EXPECT_FALSE(panel::ApplyWap2Settings(Ini(), Tcp(), s));
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(Ini()));
  EXPECT_FALSE(ini.Has("TOLVA", "HTTPProxyPort"));
  EXPECT_EQ(ini.Get("MM1Proxy", "MM1SendReqLimit", "", 500), "1/1");
  EXPECT_TRUE(ini.Has("MM1Proxy", "MM1SendTimeout"));
  EXPECT_EQ(ini.Get("MM1Proxy", "MM1SendTimeout", "x", 500), "");
  EXPECT_EQ(ini.Get("MM1Proxy", "MM1SendTimeoutReject", "", 500), "No");
  EXPECT_EQ(panel::LoadWap2Settings(ini).throttle, true);
}

// The refusal comes before any write: the INI stays byte for byte and no tuning file is created.
TEST_F(Wap2Apply, RefusedApplyLeavesBothFiles) {
  const std::string before = "[TOLVA]\r\nHttpProxyPort=8080\r\n";
  paneltest::WriteFile(Ini(), before);
  Wap2Settings s;
  s.proxy_enabled = true;
  s.port = "abc";
  auto refusal = panel::ApplyWap2Settings(Ini(), Tcp(), s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, panel::kHttpProxyPortMessage);
  EXPECT_EQ(paneltest::ReadFile(Ini()), before);
  EXPECT_FALSE(std::filesystem::exists(Tcp()));
}

// Default settings tick WTCP, so all five values are written. Each is a commented registry-style
// name, in a fixed order, and the three window and timestamp values are followed by their sysctl
// lines.
TEST_F(Wap2Apply, TcpTuningFile) {
  Wap2Settings s;  // proxy unticked, WTCP ticked by default
  EXPECT_FALSE(panel::ApplyWap2Settings(Ini(), Tcp(), s));
  EXPECT_EQ(paneltest::ReadFile(Tcp()),
            "# TCP/IP tuning of the Kavrix control panel (\"Enable WTCP Extensions\").\n"
            "# Rewritten whole by the panel; takes effect at the next boot.\n"
            "# GlobalMaxTcpWindowSize=131072\n"
            "# TcpWindowSize=131072\n"
            "# Tcp1323Opts=3\n"
            "net.ipv4.tcp_window_scaling = 1\n"
            "net.ipv4.tcp_timestamps = 1\n"
            "# MaxUserPort=65534\n"
            "net.ipv4.ip_local_port_range = 1025 65534\n"
            "# TcpTimedWaitDelay=30\n"
            "net.ipv4.tcp_fin_timeout = 30\n");

  // Unticking drops the three WTCP values (window sizes and Tcp1323Opts) along with their sysctl
  // lines. MaxUserPort and TcpTimedWaitDelay are kept.
  s.wtcp_extensions = false;
  EXPECT_FALSE(panel::ApplyWap2Settings(Ini(), Tcp(), s));
  panel::TcpValues values;
  ASSERT_TRUE(panel::ReadTcpDropin(Tcp(), values));
  EXPECT_EQ(values.values(), (std::vector<std::pair<std::string, uint32_t>>{{"MaxUserPort", 65534},
                                                                            {"TcpTimedWaitDelay", 30}}));
  const std::string text = paneltest::ReadFile(Tcp());
  EXPECT_EQ(text.find("Tcp1323Opts"), std::string::npos);
  EXPECT_EQ(text.find("tcp_window_scaling"), std::string::npos);
  EXPECT_NE(text.find("net.ipv4.tcp_fin_timeout = 30\n"), std::string::npos);

  // Ticked again: all five, in their fixed order.
  EXPECT_EQ(panel::ApplyWtcpExtensions(Tcp(), true), 0);
  ASSERT_TRUE(panel::ReadTcpDropin(Tcp(), values));
  ASSERT_EQ(values.values().size(), 5u);
  EXPECT_EQ(panel::ParseTcpDropin(paneltest::ReadFile(Tcp())).values().front().first, "GlobalMaxTcpWindowSize");
}

// This file holds only WTCP values, so unticking leaves nothing and the file is removed. A missing
// target directory makes ApplyWtcpExtensions return nonzero, yet ApplyWap2Settings gives no
// refusal and still writes the INI.
TEST_F(Wap2Apply, TcpFileDeletedWhenEmptyAndUnwritablePassedOver) {
  paneltest::WriteFile(Tcp(), "# TcpWindowSize=131072\n# Tcp1323Opts=3\nnet.ipv4.tcp_timestamps = 1\n");
  EXPECT_EQ(panel::ApplyWtcpExtensions(Tcp(), false), 0);
  EXPECT_FALSE(std::filesystem::exists(Tcp()));
  EXPECT_EQ(panel::ApplyWtcpExtensions(Tcp(), false), 0) << "nothing to delete, nothing created";
  EXPECT_FALSE(std::filesystem::exists(Tcp()));

  // A directory that does not exist: the INI keys are written all the same.
  Wap2Settings s;
  EXPECT_NE(panel::ApplyWtcpExtensions(dir_ + "missing/60-kavrix-tcpip.conf", true), 0);
  EXPECT_FALSE(panel::ApplyWap2Settings(Ini(), dir_ + "missing/60-kavrix-tcpip.conf", s));
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(Ini()));
  EXPECT_EQ(ini.Get("TOLVA", "EnableWTCPExtensions", "", 500), "Yes");
}

// Delays are milliseconds shown as seconds with three decimals (12345 gives "12.345"). A zero "max
// today" or "exceeded today" part is left out. A since-restart part equal to today's is left out
// (2000/2000 gives one part). The delay line always shows its today part, and the exceeded line is
// empty when both counts are 0.
TEST(Wap2Settings, Mm1Lines) {
  using namespace panel;
  struct Case {
    uint32_t depth, max, max_today, delay, delay_today, exceeded, exceeded_today;
    Mm1Lines expected;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 0, {"0 current", "0.000 seconds today", ""}},
      {2, 9, 4, 12345, 1500, 7, 3,
       {"2 current, 4 max today, 9 max since last restart",
        "1.500 seconds today, 12.345 seconds since last restart",
        "3 requests exceeded max wait today, 7 since last restart"}},
      {1, 5, 0, 2000, 2000, 3, 3,
       {"1 current, 5 max since last restart", "2.000 seconds today", "3 requests exceeded max wait today"}},
      {0, 0, 0, 7, 0, 4, 0,
       {"0 current", "0.000 seconds today, 0.007 seconds since last restart",
        "4 requests exceeded max wait since last restart"}},
  };
  for (const auto& c : cases) {
    // Value-initialised so that every stats word not set below reads 0.
    StatsWords w{};
    w[kMM1QueueDepth] = c.depth;
    w[kMM1QueueMax] = c.max;
    w[kMM1QueueMaxToday] = c.max_today;
    w[kMM1MaxDelay] = c.delay;
    w[kMM1MaxDelayToday] = c.delay_today;
    w[kMM1WaitExceeded] = c.exceeded;
    w[kMM1WaitExceededToday] = c.exceeded_today;
    EXPECT_EQ(FormatMm1Lines(w), c.expected) << c.depth << "/" << c.max;
  }
}

}  // namespace
