// The Misc page's model: load rules (credentials only with a proxy, the
// restrict box only with a list), the allowed-address list parsed, sorted
// and joined, the address and mask checks of "&Add" with the strict IPv4
// test, the refusals with their focus and the file unchanged, and the keys
// present and absent after Apply.
#include "panel/misc_settings.h"

#include <gtest/gtest.h>

#include "tests/panel/test_util.h"

namespace {

using panel::MiscField;
using panel::MiscSettings;

// Builds the settings from INI text held in memory, so the load tests need no file on disk; the
// parsed IniFile is passed straight to LoadMiscSettings.
MiscSettings Load(const std::string& text) {
  plat::IniFile ini;
  ini.LoadText(text);
  return panel::LoadMiscSettings(ini);
}

TEST(MiscSettings, Load) {
  MiscSettings s = Load("[TOLVA]\nHTTPProxy=proxy.example:3128\nHTTPProxyUser=u\nHTTPProxyPass=p w\n"
                        "DefaultHomePage=http://home.example/\nRestrictByIPAddress=Yes\n"
                        "AllowedIPAddress=10.0.0.0 255.0.0.0, 192.168.1.0 255.255.255.0\n");
  EXPECT_TRUE(s.route);
  EXPECT_EQ(s.proxy, "proxy.example:3128");
  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.password, "p w");
  EXPECT_EQ(s.home_page, "http://home.example/");
  EXPECT_TRUE(s.restrict_access);
  // Each comma-separated "address mask" pair becomes one list line with a tab in place of the
  // space.
  EXPECT_EQ(s.allowed, (std::vector<std::string>{"10.0.0.0\t255.0.0.0", "192.168.1.0\t255.255.255.0"}));

  // No HTTPProxy key leaves route off, so the user and password keys are ignored although present.
  // RestrictByIPAddress=Yes is also dropped because there is no AllowedIPAddress list.
  MiscSettings t = Load("[TOLVA]\nHTTPProxyUser=u\nHTTPProxyPass=p\nRestrictByIPAddress=Yes\n");
  EXPECT_FALSE(t.route);
  EXPECT_EQ(t.user, "") << "credentials read only with a proxy";
  EXPECT_EQ(t.password, "");
  EXPECT_FALSE(t.restrict_access) << "no list, no restriction";
}

TEST(MiscSettings, AllowedListParseSortJoin) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
    const char* joined;
  } cases[] = {
      {"192.168.1.0 255.255.255.0, 10.0.0.0 255.0.0.0", {"10.0.0.0\t255.0.0.0", "192.168.1.0\t255.255.255.0"},
       "10.0.0.0 255.0.0.0, 192.168.1.0 255.255.255.0"},
      {"  10.0.0.1   255.255.255.255,10.0.0.2,,10.0.0.3 ", {"10.0.0.1\t255.255.255.255"},
       "10.0.0.1 255.255.255.255"},
      {"10.1.0.0 255.255.0.0;10.0.0.0 255.0.0.0", {"10.0.0.0\t255.0.0.0", "10.1.0.0\t255.255.0.0"},
       "10.0.0.0 255.0.0.0, 10.1.0.0 255.255.0.0"},
      {"", {}, ""},
  };
  // Parse then join shows the form written back: lines sorted, one space inside each pair and ", "
  // between pairs. An entry with no mask and an empty item between commas are dropped, spaces
  // around entries are trimmed, ';' also separates entries, and empty text gives an empty list and
  // an empty join.
  for (const auto& c : cases) {
    auto lines = panel::ParseAllowedAddresses(c.text);
    EXPECT_EQ(lines, c.lines) << c.text;
    EXPECT_EQ(panel::JoinAllowedAddresses(lines), c.joined) << c.text;
  }
}

TEST(MiscSettings, AddAddress) {
  struct Case {
    const char* address;
    const char* mask;
    const char* refusal;  // nullptr: added
    // Only checked for refusals; accepted cases ignore it.
    MiscField focus;
  } cases[] = {
      {"10.0.0.1", "255.255.255.255", nullptr, MiscField::kAddress},
      {"10.0.0.1", "255.255.255.256", "Invalid Address Mask", MiscField::kMask},
      {"10.0.0.256", "255.0.0.0", "Invalid IP Address", MiscField::kAddress},
      {"10.1", "255.0.0.0", "Invalid IP Address", MiscField::kAddress},
      {"0x0a.0.0.1", "255.0.0.0", "Invalid IP Address", MiscField::kAddress},
      {"", "", "Invalid IP Address", MiscField::kAddress},
      {"10.0.0.1 ", "255.0.0.0", "Invalid IP Address", MiscField::kAddress},
      {"255.255.255.255", "0.0.0.0", nullptr, MiscField::kAddress},
  };
  for (const auto& c : cases) {
    MiscSettings s;
    int selected = -1;
    auto refusal = panel::AddAllowedAddress(s, c.address, c.mask, &selected);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << c.address;
      EXPECT_EQ(s.allowed, (std::vector<std::string>{std::string(c.address) + "\t" + c.mask}));
      EXPECT_EQ(selected, 0);
      continue;
    }
    ASSERT_TRUE(refusal) << c.address << " " << c.mask;
    EXPECT_EQ(refusal->text, c.refusal);
    EXPECT_EQ(refusal->icon, panel::MessageIcon::kError);
    EXPECT_EQ(refusal->focus, c.focus);
    EXPECT_TRUE(s.allowed.empty());
  }
  MiscSettings s;
  int selected = -1;
  panel::AddAllowedAddress(s, "20.0.0.1", "255.0.0.0", &selected);
  panel::AddAllowedAddress(s, "10.0.0.1", "255.0.0.0", &selected);
  EXPECT_EQ(selected, 0) << "sorted in, and selected where it went";
  EXPECT_EQ(panel::RemoveAndSelect(s.allowed, 1), 0);
}

class MiscApply : public ::testing::Test {
 protected:
  // dir_ joined with the file name gives each test its own settings file in a fresh temporary
  // directory.
  std::string Ini() const { return dir_ + "TOLVA.INI"; }
  paneltest::TempDir dir_;
};

TEST_F(MiscApply, Keys) {
  paneltest::WriteFile(Ini(), "[TOLVA]\r\nHTTPProxy=old:8080\r\nHTTPProxyUser=u\r\nHTTPProxyPass=secret\r\n"
                              "AllowedIPAddress=192.168.1.0 255.255.255.0, 10.0.0.0 255.0.0.0\r\n"
                              "RestrictByIPAddress=Yes\r\n");
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(Ini()));
  MiscSettings s = panel::LoadMiscSettings(ini);
  // Unticking route makes Apply delete HTTPProxy, HTTPProxyUser and HTTPProxyPass. The list is
  // written back sorted, and DefaultHomePage, absent before, is appended with an empty value. A
  // null result means accepted, and err receives 0.
  s.route = false;
  int err = -1;
  EXPECT_FALSE(panel::ApplyMiscSettings(Ini(), s, &err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(paneltest::ReadFile(Ini()),
            "[TOLVA]\r\nAllowedIPAddress=10.0.0.0 255.0.0.0, 192.168.1.0 255.255.255.0\r\n"
            "RestrictByIPAddress=Yes\r\nDefaultHomePage=\r\n");

  // A proxy without credentials; an emptied list deletes the key and says No.
  s.route = true;
  s.proxy = "up.example:3128";
  // The user and password keys are handled one by one: an empty user deletes its key while the
  // password is still written.
  s.user = "";
  s.password = "pw";
  s.restrict_access = false;
  // An emptied list deletes AllowedIPAddress, and with the box unticked RestrictByIPAddress is
  // written as "No".
  s.allowed.clear();
  EXPECT_FALSE(panel::ApplyMiscSettings(Ini(), s));
  ASSERT_TRUE(ini.Load(Ini()));
  EXPECT_EQ(ini.Get("TOLVA", "HTTPProxy", "", 500), "up.example:3128");
  EXPECT_FALSE(ini.Has("TOLVA", "HTTPProxyUser"));
  EXPECT_EQ(ini.Get("TOLVA", "HTTPProxyPass", "", 500), "pw");
  EXPECT_FALSE(ini.Has("TOLVA", "AllowedIPAddress"));
  EXPECT_EQ(ini.Get("TOLVA", "RestrictByIPAddress", "", 500), "No");

  // Ticked route with an empty server deletes all three.
  s.proxy = "";
  // A non-empty user is still deleted, because the server is empty.
  s.user = "u";
  EXPECT_FALSE(panel::ApplyMiscSettings(Ini(), s));
  ASSERT_TRUE(ini.Load(Ini()));
  EXPECT_FALSE(ini.Has("TOLVA", "HTTPProxy") || ini.Has("TOLVA", "HTTPProxyUser") || ini.Has("TOLVA", "HTTPProxyPass"));
}

TEST_F(MiscApply, Refusals) {
  // Restriction ticked with an empty list is refused with a warning and focus on the box, and the
  // file stays byte for byte as it was.
  const std::string before = "[TOLVA]\r\nDefaultHomePage=x\r\n";
  paneltest::WriteFile(Ini(), before);
  MiscSettings s;
  s.restrict_access = true;
  auto refusal = panel::ApplyMiscSettings(Ini(), s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, (panel::Refusal<MiscField>{"To restrict access to the gateway, at least one address must be "
                                                 "entered in the Allowed list.",
                                                 panel::MessageIcon::kWarning, MiscField::kRestrictBox}));
  EXPECT_EQ(paneltest::ReadFile(Ini()), before);

  // 8,191 characters are stored; one more is refused.
  s.restrict_access = false;
  // Adds host addresses until the joined text first passes kAllowedIPAddressMax. Splitting i into
  // i/250 and i%250 keeps every octet in 0..249, so each address passes the IPv4 test and none
  // repeats.
  for (int i = 0; panel::JoinAllowedAddresses(s.allowed).size() <= panel::kAllowedIPAddressMax; ++i)
    panel::AddAllowedAddress(s, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), "255.255.255.255");
  refusal = panel::ApplyMiscSettings(Ini(), s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->focus, MiscField::kAllowedList);
  EXPECT_EQ(paneltest::ReadFile(Ini()), before);
  // pop_back drops the last line in sorted order, not necessarily the last added. The ASSERT_LE
  // confirms the join is back within the bound before Apply must accept it.
  s.allowed.pop_back();
  ASSERT_LE(panel::JoinAllowedAddresses(s.allowed).size(), panel::kAllowedIPAddressMax);
  EXPECT_FALSE(panel::ApplyMiscSettings(Ini(), s));
  plat::IniFile ini;
  ASSERT_TRUE(ini.Load(Ini()));
  // Reloading gives the same lines, so the long value survives the write and read whole.
  EXPECT_EQ(panel::LoadMiscSettings(ini).allowed, s.allowed) << "what was written reads back whole";
}

}  // namespace
