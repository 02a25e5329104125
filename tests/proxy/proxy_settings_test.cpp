// Proxy settings: the key readers (yes/no defaults, keep-alive numbers, the
// MSISDN query list, ports), the MM1 interval and time-out, and the
// User-Agent list files loaded, reloaded and dropped.
#include "gateway/proxy/proxy_settings.h"

#include "gateway/proxy/user_agent_lists.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

plat::IniFile Ini(const std::string& text) {
  plat::IniFile ini;
  ini.LoadText(text);
  return ini;
}

TEST(ProxySettingsRead, DefaultsAndValues) {
  const ProxySettings d = ReadProxySettings(Ini("[TOLVA]\r\n"));
  EXPECT_EQ(d.EnableCompression, 1u);
  EXPECT_EQ(d.WMLCompression, 1u);
  EXPECT_EQ(d.TunnelNonStandardPorts, 0u);
  EXPECT_EQ(d.DeChunkPost, 1u);
  EXPECT_EQ(d.DigestAuthentication, 0u);
  EXPECT_EQ(d.MSISDNQueryIPAddressList, std::string("No\0\0", 4));
  EXPECT_EQ(d.KeepAliveToServer, 90u);
  EXPECT_EQ(d.KeepAliveToClient, 300u);
  EXPECT_EQ(d.KeepAliveQMax, 100u);

  const ProxySettings s = ReadProxySettings(Ini(
      "[tolva]\r\nenablecompression=no\r\nDeChunkPost=\r\nTunnelSmtpPort=On\r\nKeepAliveToClient=0\r\n"
      "KeepAliveToServer=abc\r\nKeepAliveQMax=12 more\r\nMSISDNQueryIPAddressList=1.2.3.*, 10.0.0.1 ;x y\r\n"));
  EXPECT_EQ(s.EnableCompression, 0u);
  EXPECT_EQ(s.DeChunkPost, 0u);  // present but empty: no
  EXPECT_EQ(s.TunnelSmtpPort, 1u);
  EXPECT_EQ(s.KeepAliveToClient, 0u);    // one request per connection
  EXPECT_EQ(s.KeepAliveToServer, 90u);   // not a number: the default
  EXPECT_EQ(s.KeepAliveQMax, 12u);
  EXPECT_EQ(s.MSISDNQueryIPAddressList, std::string("1.2.3.*\0" "10.0.0.1\0" "xy\0\0", 21));
  EXPECT_EQ(ReadProxySettings(Ini("[TOLVA]\r\nMSISDNQueryIPAddressList=\r\n")).MSISDNQueryIPAddressList,
            std::string("\0\0", 2));
}

TEST(ProxySettingsRead, MM1IntervalAndTimeout) {
  struct Case {
    const char* text;
    uint32_t ms;
  } cases[] = {{"2 /10", 5000}, {"2/ 10", 500}, {"abc", 0}, {"0/10", 0}, {"3", 333},
               {"10/60", 6000}, {"5", 200},     {"", 0},    {" 5", 0},   {"1/4294967295", 4294967295u}};
  for (const Case& c : cases) EXPECT_EQ(MM1IntervalFromLimit(c.text), c.ms) << c.text;

  const MM1Settings d = ReadMM1ProxySettings(Ini("[TOLVA]\r\n"));
  EXPECT_EQ(d.MM1SubmitInterval, 0u);
  EXPECT_EQ(d.MM1SubmitTimeout, 120000u);
  EXPECT_EQ(d.MM1SendTimeoutReject, 1u);
  const MM1Settings m =
      ReadMM1ProxySettings(Ini("[MM1Proxy]\r\nMM1SendReqLimit=10/60\r\nMM1SendTimeout=5\r\nMM1SendTimeoutReject=No\r\n"));
  EXPECT_EQ(m.MM1SubmitInterval, 6000u);
  EXPECT_EQ(m.MM1SubmitTimeout, 5000u);
  EXPECT_EQ(m.MM1SendTimeoutReject, 0u);
}

TEST(ProxySettingsRead, ConfiguredPorts) {
  struct Case {
    const char* value;
    uint16_t port;
  } cases[] = {{"8080", 8080}, {"8080abc", 8080}, {"", 0}, {"abc", 0}, {"0", 0}, {"65535", 65535}, {"65536", 0}};
  for (const Case& c : cases) EXPECT_EQ(ConfiguredPort(c.value), c.port) << c.value;
}

TEST(ProxySettingsRead, ValuesTakenOtherwiseAreNoted) {
  struct Case {
    const char* value;
    const char* note;  // "" when nothing is noted
  } ports[] = {{"8080", ""},
               {"0", ""},
               {"8080abc", "TOLVA.INI: HttpProxyPort=8080abc is not a number; using 8080"},
               {"88888", "TOLVA.INI: HttpProxyPort=88888 is out of range (0 to 65535); using none"}};
  for (const Case& c : ports) {
    SettingNotes notes;
    ConfiguredPortNoted("HttpProxyPort", c.value, &notes);
    EXPECT_EQ(notes.empty() ? std::string() : SettingNoteText(notes[0]), c.note) << c.value;
  }
  const Case limits[] = {
      {"10/60", ""},
      {"5", ""},
      {"2 /10", ""},
      {"2/ 10", "TOLVA.INI [MM1Proxy]: MM1SendReqLimit=2/ 10 is not <requests>/<seconds>; using one request every 500 ms"},
      {"x", "TOLVA.INI [MM1Proxy]: MM1SendReqLimit=x is not <requests>/<seconds>; using no limit"}};
  for (const Case& c : limits) {
    SettingNotes notes;
    ReadMM1ProxySettings(Ini(std::string("[MM1Proxy]\r\nMM1SendReqLimit=") + c.value + "\r\n"), &notes);
    EXPECT_EQ(notes.empty() ? std::string() : SettingNoteText(notes[0]), c.note) << c.value;
  }
  SettingNotes notes;
  ReadProxySettings(Ini("[TOLVA]\r\nKeepAliveQMax=12 more\r\nKeepAliveToServer=abc\r\n"), &notes);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(SettingNoteText(notes[0]), "TOLVA.INI: KeepAliveToServer=abc is not a number; using 90 (default)");
  EXPECT_EQ(SettingNoteText(notes[1]), "TOLVA.INI: KeepAliveQMax=12 more is not a number; using 12");
}

class UserAgentListsTest : public ProxyEnvTest {};

TEST_F(UserAgentListsTest, LoadedReloadedAndDropped) {
  auto include_text = [] {
    plat::CritSecLock guard(UserAgentListLock);
    return UserAgentIncludeList().loaded ? UserAgentIncludeList().text : std::string("<none>");
  };
  RefreshUserAgentLists();
  EXPECT_EQ(include_text(), "<none>");
  WriteFile("UAINCLUDE.TXT", "Nokia*\r\nSony?\tX");
  RefreshUserAgentLists();
  EXPECT_EQ(include_text(), "Nokia*\r\nSony?\tX" + std::string(16, '\0'));
  WriteFile("UAINCLUDE.TXT", "Other*");
  RefreshUserAgentLists();
  EXPECT_EQ(include_text(), "Other*" + std::string(16, '\0'));
  std::filesystem::remove(dir_ + "UAINCLUDE.TXT");
  RefreshUserAgentLists();
  EXPECT_EQ(include_text(), "<none>");
  FreeUserAgentLists();
}

}  // namespace
