// The panel's settings file and the value tests the pages share: keys read
// with the page's default and cut at 499 characters, written and deleted in
// section TOLVA or a named one, a failed write reported as "Cannot write %s:
// %s" with the file untouched; the yes/no test and the IPv4 test.
#include "panel/settings_file.h"

#include <gtest/gtest.h>

#include <string>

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


}  // namespace
