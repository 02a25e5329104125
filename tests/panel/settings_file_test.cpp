// The panel's settings file and the value tests the pages share: keys read
// with the page's default and cut at 499 characters, written and deleted in
// section TOLVA or a named one, a failed write reported as "Cannot write %s:
// %s" with the file untouched, or under raised rights why the file was
// refused; the raised-rights test; the writes a page keeps as changed.
#include "panel/settings_file.h"

#include "panel/page_values.h"
#include "panel/raised_rights.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "test_util.h"

namespace {

using paneltest::ReadFile;
using paneltest::TempDir;
using paneltest::WriteFile;

TEST(SettingsFile, ReadWriteDelete) {
  TempDir dir;
  WriteFile(dir + "TOLVA.INI", "[TOLVA]\r\nEnableCompression=No\r\nLong=" + std::string(600, 'x') + "\r\n");
  panel::SettingsFile settings(dir + "TOLVA.INI");
  EXPECT_EQ(settings.Read("enablecompression", "Yes"), "No");
  EXPECT_EQ(settings.Read("WMLCompression", "Yes"), "Yes");
  EXPECT_EQ(settings.Read("Long").size(), 499u);
  EXPECT_TRUE(settings.Write("HTTPProxyPort", "8080"));
  EXPECT_TRUE(settings.Write("MM1SendReqLimit", "5/2", "MM1Proxy"));
  EXPECT_TRUE(settings.Delete("EnableCompression"));
  EXPECT_EQ(settings.Read("HTTPProxyPort"), "8080");
  EXPECT_EQ(settings.Read("MM1SendReqLimit", "", "MM1Proxy"), "5/2");
  EXPECT_EQ(settings.Read("EnableCompression", "gone"), "gone");
}

TEST(SettingsFile, FailedWriteSaysWhy) {
  TempDir dir;
  const std::string text = "[TOLVA]\r\nHTTPProxy=a\r\n";
  WriteFile(dir + "TOLVA.INI", text);
  panel::SettingsFile settings(dir + "TOLVA.INI");
  EXPECT_FALSE(settings.Write("HTTPProxy", "b\r\n[X]"));
  EXPECT_EQ(settings.error(), "Cannot write " + dir.path() + "TOLVA.INI: Invalid argument");
  EXPECT_EQ(ReadFile(dir + "TOLVA.INI"), text);
  panel::SettingsFile nowhere(dir + "none/TOLVA.INI");
  EXPECT_FALSE(nowhere.Write("HTTPProxy", "b"));
  EXPECT_EQ(nowhere.error(), "Cannot write " + dir.path() + "none/TOLVA.INI: No such file or directory");
}


TEST(RaisedRights, RootForAnotherAccount) {
  struct Case {
    uid_t euid, uid;
    const char* pkexec_uid;
    const char* sudo_uid;
    bool raised;
  } cases[] = {
      {1000, 1000, nullptr, nullptr, false},  // an ordinary user
      {0, 0, nullptr, nullptr, false},        // root itself
      {0, 1000, nullptr, nullptr, true},      // set-user-id root
      {0, 0, "1000", nullptr, true},          // pkexec for user 1000
      {0, 0, nullptr, "1000", true},          // sudo for user 1000
      {0, 0, "0", "0", false},                // root raised for root
      {0, 0, "", "x1", false},                // no uid in them
      {1000, 1000, "1000", nullptr, false},   // not root after all
  };
  for (const Case& c : cases)
    EXPECT_EQ(panel::IsRaised(c.euid, c.uid, c.pkexec_uid, c.sudo_uid), c.raised)
        << c.euid << " " << c.uid << " " << (c.pkexec_uid ? c.pkexec_uid : "-") << " "
        << (c.sudo_uid ? c.sudo_uid : "-");
}

TEST(SettingsFile, RaisedRightsMessages) {
  TempDir dir;
  const std::string text = "[TOLVA]\r\nHTTPProxy=a\r\n";
  WriteFile(dir + "TOLVA.INI", text);
  panel::SettingsFile settings(dir + "TOLVA.INI");
  settings.GuardForRaisedRights(getuid() + 1);
  EXPECT_FALSE(settings.Write("HTTPProxy", "b"));
  EXPECT_EQ(settings.error(), dir.path() +
                                  "TOLVA.INI is not owned by the owner of the program directory. With raised rights "
                                  "the control panel does not write it; nothing was written.");
  EXPECT_EQ(ReadFile(dir + "TOLVA.INI"), text);
  settings.GuardForRaisedRights(getuid());
  EXPECT_TRUE(settings.Write("HTTPProxy", "b"));
  EXPECT_EQ(settings.Read("HTTPProxy"), "b");
}

TEST(PageValues, ChangedWritesKeepOnlyWhatDiffers) {
  using C = plat::IniChange;
  const std::vector<C> before = {{"TOLVA", "A", "1"}, {"TOLVA", "B", std::nullopt}, {"MM1Proxy", "C", "x"},
                                 {"TOLVA", "D", "same"}};
  const std::vector<C> now = {{"TOLVA", "a", "1"},          // same key in another case, same value
                              {"TOLVA", "B", "new"},        // was deleted, now written
                              {"MM1Proxy", "C", std::nullopt},  // was written, now deleted
                              {"TOLVA", "C", "x"},          // the same name in another section
                              {"TOLVA", "D", "same"},
                              {"TOLVA", "E", std::nullopt}};  // not there before
  const std::vector<C> changed = panel::ChangedWrites(now, before);
  ASSERT_EQ(changed.size(), 4u);
  EXPECT_EQ(changed[0].key, "B");
  EXPECT_EQ(changed[1].section, "MM1Proxy");
  EXPECT_FALSE(changed[1].value.has_value());
  EXPECT_EQ(changed[2].section, "TOLVA");
  EXPECT_EQ(changed[2].key, "C");
  EXPECT_EQ(changed[3].key, "E");
  EXPECT_TRUE(panel::ChangedWrites(before, before).empty());
}

}  // namespace
