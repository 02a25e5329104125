// The MSISDN page's model: what it shows for fixture TOLVA.INI texts, the
// keys present and absent after each Apply (the domain keys with their gap
// and deletion bound, the port rules under the two boxes), each refusal with
// its focus and the file unchanged, and the live RADIUS statuses from the
// RADIUS-only instance's area or else the gateway's.
#include "panel/msisdn_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/panel/fake_service.h"
#include "tests/panel/test_util.h"

namespace {

using panel::MsisdnField;
using panel::MsisdnSettings;

// Same in-memory loading helper as the Misc page, returning the MSISDN model.
MsisdnSettings Load(const std::string& text) {
  plat::IniFile ini;
  ini.LoadText(text);
  return panel::LoadMsisdnSettings(ini);
}

TEST(MsisdnSettings, Load) {
  MsisdnSettings off = Load(
      "[TOLVA]\nEnableRadius=No\nRadiusAccountingPort=0\nRadiusServerPort=1812\nICAPServerPort=1344\n"
      "RadiusRequireCLI=Yes\nIncludeMSISDN=Yes\nRadiusSecret=s\n"
      "IncludeMSISDNForDomain1=a.example\nIncludeMSISDNForDomain2=b.example\nIncludeMSISDNForDomain4=d.example\n");
  EXPECT_FALSE(off.accounting);
  // RadiusAccountingPort=0 loads as the default 1813. The secret is still read with accounting
  // off.
  EXPECT_EQ(off.accounting_port, "1813");
  EXPECT_EQ(off.secret, "s");
  EXPECT_FALSE(off.auth || off.icap || off.require_cli || off.include_msisdn) << "read only with accounting on";
  // Domain keys are read from 1 upward and stop at the first missing number, so Domain4 after the
  // gap at 3 is never read.
  EXPECT_EQ(off.domains, (std::vector<std::string>{"a.example", "b.example"})) << "nothing beyond the gap";

  MsisdnSettings on = Load(
      "[TOLVA]\nEnableRadius=Yes\nRadiusAccountingPort=1645\nRadiusServerPort=0\nICAPServerPort=1344\n"
      "RadiusRequireCLI=1\nIncludeMSISDN=on\nIncludeMSISDNForDomain1=\nIncludeMSISDNForDomain2=b\n");
  EXPECT_TRUE(on.accounting);
  // A non-zero accounting port is kept as written.
  EXPECT_EQ(on.accounting_port, "1645");
  EXPECT_FALSE(on.auth);
  // RadiusServerPort=0 leaves authentication unticked with an empty port field, while a non-zero
  // ICAPServerPort ticks ICAP and fills its field.
  EXPECT_EQ(on.auth_port, "");
  EXPECT_TRUE(on.icap);
  EXPECT_EQ(on.icap_port, "1344");
  // "1" and "on" count as yes, just as "Yes" does.
  EXPECT_TRUE(on.require_cli && on.include_msisdn);
  // An empty IncludeMSISDNForDomain1 ends the list at once, so Domain2 is not read.
  EXPECT_TRUE(on.domains.empty());
}

TEST(MsisdnSettings, DomainList) {
  MsisdnSettings s;
  // AddContentDomain returns the new line's index, or -1 and adds nothing for empty text.
  EXPECT_EQ(panel::AddContentDomain(s, ""), -1);
  EXPECT_EQ(panel::AddContentDomain(s, "z.example"), 0);
  EXPECT_EQ(panel::AddContentDomain(s, "a.example"), 1);
  EXPECT_EQ(s.domains, (std::vector<std::string>{"z.example", "a.example"})) << "order of entry, not sorted";
  EXPECT_EQ(panel::RemoveAndSelect(s.domains, 1), 0);
  // Removing the only line leaves nothing to select, so -1.
  EXPECT_EQ(panel::RemoveAndSelect(s.domains, 0), -1);
}

TEST(MsisdnSettings, Refusals) {
  struct Case {
    const char* what;
    MsisdnSettings s;
    const char* text;  // nullptr: accepted
    MsisdnField focus;
  };
  // Starts from default settings with accounting ticked, so each case changes only what its edit
  // sets.
  auto with = [](auto edit) {
    MsisdnSettings s;
    s.accounting = true;
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"forward without a domain", with([](MsisdnSettings& s) { s.include_msisdn = true; }),
       panel::kContentDomainMessage, MsisdnField::kForwardBox},
      {"forward without a domain, accounting off",
       with([](MsisdnSettings& s) { s.accounting = false, s.include_msisdn = true; }), panel::kContentDomainMessage,
       MsisdnField::kForwardBox},
      {"ICAP port empty", with([](MsisdnSettings& s) { s.icap = true; }), panel::kIcapPortMessage,
       MsisdnField::kIcapPort},
      {"ICAP port 0", with([](MsisdnSettings& s) { s.icap = true, s.icap_port = "0"; }), panel::kIcapPortMessage,
       MsisdnField::kIcapPort},
      {"ICAP port above 65535", with([](MsisdnSettings& s) { s.icap = true, s.icap_port = "65536"; }),
       panel::kIcapPortMessage, MsisdnField::kIcapPort},
      {"ICAP port not checked with accounting off",
       with([](MsisdnSettings& s) { s.accounting = false, s.icap = true, s.icap_port = "x"; }), nullptr,
       MsisdnField::kIcapPort},
      {"accounting port above 65535", with([](MsisdnSettings& s) { s.accounting_port = "70000"; }),
       panel::kAccountingPortMessage, MsisdnField::kAccountingPort},
      {"accounting port not a number gives the default", with([](MsisdnSettings& s) { s.accounting_port = "abc"; }),
       nullptr, MsisdnField::kAccountingPort},
      {"authentication port above 65535", with([](MsisdnSettings& s) { s.auth = true, s.auth_port = "99999"; }),
       panel::kAuthPortMessage, MsisdnField::kAuthPort},
  };
  // The domain rule holds even with accounting off. The ICAP port is checked only with accounting
  // on. A non-numeric accounting port is accepted, but 70000 is refused. Every refusal carries the
  // warning icon and the focus of the offending field.
  for (const auto& c : cases) {
    auto refusal = panel::ValidateMsisdnSettings(c.s);
    if (!c.text) {
      EXPECT_FALSE(refusal) << c.what;
      continue;
    }
    ASSERT_TRUE(refusal) << c.what;
    EXPECT_EQ(refusal->text, c.text) << c.what;
    EXPECT_EQ(refusal->icon, panel::MessageIcon::kWarning) << c.what;
    EXPECT_EQ(refusal->focus, c.focus) << c.what;
  }
}

class MsisdnApply : public ::testing::Test {
 protected:
  std::string Ini() const { return dir_ + "TOLVA.INI"; }
  // Expects Apply to accept with err 0, then reloads the written file so tests can query keys. The
  // checks are EXPECTs, so a refusal still reloads and the test goes on.
  plat::IniFile Apply(const MsisdnSettings& s) {
    int err = -1;
    EXPECT_FALSE(panel::ApplyMsisdnSettings(Ini(), s, &err));
    EXPECT_EQ(err, 0);
    plat::IniFile ini;
    EXPECT_TRUE(ini.Load(Ini()));
    return ini;
  }
  paneltest::TempDir dir_;
};

TEST_F(MsisdnApply, UntickingAccountingDeletesItsKeysButKeepsIcap) {
  paneltest::WriteFile(Ini(), "[TOLVA]\r\nEnableRadius=Yes\r\nRadiusAccountingPort=1645\r\nRadiusServerPort=1812\r\n"
                              "ICAPServerPort=1344\r\nRadiusRequireCLI=Yes\r\nIncludeMSISDN=Yes\r\n"
                              "RadiusSecret=old\r\nIncludeMSISDNForDomain1=a\r\n");
  MsisdnSettings s = Load(paneltest::ReadFile(Ini()));
  s.accounting = false;
  s.secret = "";
  // With accounting unticked and the secret emptied, the result keeps EnableRadius as "No",
  // ICAPServerPort and the domain key. The accounting and authentication ports, RadiusRequireCLI,
  // IncludeMSISDN and RadiusSecret are deleted.
  Apply(s);
  EXPECT_EQ(paneltest::ReadFile(Ini()),
            "[TOLVA]\r\nEnableRadius=No\r\nICAPServerPort=1344\r\nIncludeMSISDNForDomain1=a\r\n");
}

TEST_F(MsisdnApply, PortsAndSwitches) {
  MsisdnSettings s;
  s.accounting = true;
  // "0" in the accounting and authentication ports is accepted and stored as the defaults 1813 and
  // 1812. The secret's inner space is kept as is.
  s.accounting_port = "0";
  s.secret = "sh ared";
  s.auth = true;
  s.auth_port = "0";
  s.icap = true;
  s.icap_port = "1344";
  s.require_cli = true;
  s.include_msisdn = true;
  s.domains = {"*"};
  // The file starts empty, so every key is new and appears in the order Apply writes it.
  EXPECT_EQ(paneltest::ReadFile(Ini()), "");
  Apply(s);
  EXPECT_EQ(paneltest::ReadFile(Ini()),
            "[TOLVA]\r\nEnableRadius=Yes\r\nRadiusSecret=sh ared\r\nIncludeMSISDNForDomain1=*\r\n"
            "RadiusAccountingPort=1813\r\nRadiusServerPort=1812\r\nICAPServerPort=1344\r\nRadiusRequireCLI=Yes\r\n"
            "IncludeMSISDN=Yes\r\n");
  // Unticking authentication and ICAP under ticked accounting deletes both ports.
  s.auth = false;
  s.icap = false;
  plat::IniFile ini = Apply(s);
  EXPECT_FALSE(ini.Has("TOLVA", "RadiusServerPort"));
  EXPECT_FALSE(ini.Has("TOLVA", "ICAPServerPort"));
  // The accounting port stays, since accounting is still ticked.
  EXPECT_EQ(ini.Get("TOLVA", "RadiusAccountingPort", "", 500), "1813");
}

TEST_F(MsisdnApply, DomainKeys) {
  // Three stored, one left: 1 written, 2 and 3 deleted, 5 beyond the gap kept.
  paneltest::WriteFile(Ini(), "[TOLVA]\r\nIncludeMSISDNForDomain1=a\r\nIncludeMSISDNForDomain2=b\r\n"
                              "IncludeMSISDNForDomain3=c\r\nIncludeMSISDNForDomain5=e\r\n");
  MsisdnSettings s;
  s.domains = {"c"};
  plat::IniFile ini = Apply(s);
  EXPECT_EQ(ini.Get("TOLVA", "IncludeMSISDNForDomain1", "", 500), "c");
  EXPECT_FALSE(ini.Has("TOLVA", "IncludeMSISDNForDomain2"));
  EXPECT_FALSE(ini.Has("TOLVA", "IncludeMSISDNForDomain3"));
  EXPECT_EQ(ini.Get("TOLVA", "IncludeMSISDNForDomain5", "", 500), "e");

  // The deletion stops at the larger of N+100 and 1000.
  std::string text = "[TOLVA]\r\n";
  for (int n = 1; n <= 1010; ++n) text += "IncludeMSISDNForDomain" + std::to_string(n) + "=d\r\n";
  paneltest::WriteFile(Ini(), text);
  s.domains = {"x", "y"};
  ini = Apply(s);
  // With N = 2 the deletion bound is max(2 + 100, 1000) = 1000. Keys 3 through 999 go, and key
  // 1000 survives, so the bound itself is not deleted.
  EXPECT_EQ(ini.Get("TOLVA", "IncludeMSISDNForDomain2", "", 500), "y");
  EXPECT_FALSE(ini.Has("TOLVA", "IncludeMSISDNForDomain3"));
  EXPECT_FALSE(ini.Has("TOLVA", "IncludeMSISDNForDomain999"));
  EXPECT_TRUE(ini.Has("TOLVA", "IncludeMSISDNForDomain1000"));
}

TEST_F(MsisdnApply, RefusalLeavesTheFile) {
  const std::string before = "[TOLVA]\r\nIncludeMSISDN=Yes\r\nIncludeMSISDNForDomain1=a\r\n";
  paneltest::WriteFile(Ini(), before);
  // IncludeMSISDN=Yes is read only with accounting on, and this text has no EnableRadius, so the
  // box is ticked by hand.
  MsisdnSettings s = Load(before);
  s.include_msisdn = true;
  s.domains.clear();
  auto refusal = panel::ApplyMsisdnSettings(Ini(), s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->focus, MsisdnField::kForwardBox);
  EXPECT_EQ(paneltest::ReadFile(Ini()), before);
}

TEST(MsisdnSettings, RadiusStatusTexts) {
  using namespace panel;
  struct Case {
    uint32_t acct_active, acct_error, auth_active, auth_error, good, bad;
    RadiusStatusTexts expected;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, {"", "", ""}},
      {1, 1, 0, 1, 5, 5, {"Active", "Error", ""}},
      {0, 1, 1, 0, 2, 3, {"Error", "Active", "Invalid Secret?"}},
  };
  for (const auto& c : cases) {
    StatsWords w{};
    w[kRadiusAcctActive] = c.acct_active;
    w[kRadiusAcctError] = c.acct_error;
    w[kRadiusAuthActive] = c.auth_active;
    w[kRadiusAuthError] = c.auth_error;
    w[kRadiusAcctRequests] = c.good;
    w[kRadiusAcctBadSecret] = c.bad;
    // Active wins over Error when both words are set. The third text, "Invalid Secret?", appears
    // only when bad-secret replies outnumber good accounting requests: 3 against 2 gives it, 5
    // against 5 does not.
    EXPECT_EQ(FormatRadiusStatus(w), c.expected);
  }
}

TEST(MsisdnSettings, RadiusStatusFromTheAreas) {
  paneltest::FakeService service;
  paneltest::TempDir dir;
  panel::PanelEnv env(dir.path(), service);
  // The process id makes the area names distinct between concurrent test runs.
  env.gateway_stats = "kavrix_paneltest_msisdn_gw_" + std::to_string(getpid());
  env.radius_stats = "kavrix_paneltest_msisdn_rad_" + std::to_string(getpid());
  EXPECT_FALSE(panel::ReadRadiusStatus(env)) << "neither area: nothing changes";

  plat::NamedArea gateway, radius;
  ASSERT_EQ(gateway.Create(env.gateway_stats, panel::kStatsAreaBytes), plat::NamedArea::kCreated);
  panel::StatsRecord gw;
  gw.Attach(gateway);
  gw.Set(panel::kRadiusAcctError, 1);
  EXPECT_EQ(panel::ReadRadiusStatus(env)->accounting, "Error");

  ASSERT_EQ(radius.Create(env.radius_stats, panel::kStatsAreaBytes), plat::NamedArea::kCreated);
  panel::StatsRecord rad;
  rad.Attach(radius);
  rad.Set(panel::kRadiusAcctActive, 1);
  // With both areas present, the RADIUS-only area is read first even though the gateway area still
  // says Error.
  EXPECT_EQ(panel::ReadRadiusStatus(env)->accounting, "Active") << "the RADIUS-only instance's area first";
  rad.Detach();
  radius.Close();
  gw.Detach();
  gateway.Close();
}

}  // namespace
