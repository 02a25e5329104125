// Usage reports: XML text escaping (reserved characters, bytes that are not
// UTF-8, characters XML cannot hold, control characters) and a day whose
// database cannot be opened, which must leave neither report behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "logindexer/usage_report.h"

namespace logidx {
namespace {

TEST(UsageReport, XmlTextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain.example.com", "plain.example.com"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d\"e'f"},
      {"tab\there", "tab\there"},
      {std::string("nul\0x", 5), "nul?x"},
      {"cr\rlf\n\x01\x1f\x7f", "cr?lf???\x7f"},
      {"caf\xe9", "caf&#233;"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xe4\xbe\x8b\xf0\x9f\x98\x80", "\xe4\xbe\x8b\xf0\x9f\x98\x80"},
      {"\xc3", "&#195;"},                              // cut short
      {"\xc0\xaf", "&#192;&#175;"},                    // overlong
      {"\xed\xa0\x80", "&#237;&#160;&#128;"},          // surrogate
      {"\xef\xbf\xbe", "&#239;&#191;&#190;"},          // U+FFFE
      {"\xf4\x90\x80\x80", "&#244;&#144;&#128;&#128;"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(XmlText(c.in), c.out) << c.in;
}

TEST(UsageReport, UnopenableDatabaseLeavesNoReport) {
  char tmpl[] = "/tmp/logidx_report.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  Directories dirs;
  dirs.log = dirs.program = std::string(tmpl) + "/";
  dirs.report = dirs.program + "REPORTS/";
  dirs.report_is_default = true;
  CreateReportDirectories(dirs);
  std::ofstream(dirs.xml() + "20261201.XML") << "old";
  std::ofstream(dirs.text() + "20261201.TXT") << "old";

  EXPECT_FALSE(WriteDayReport(dirs, dirs.logdb() + "missing.DB", "20261201"));
  for (const std::string& p : {dirs.xml() + "20261201.XML", dirs.text() + "20261201.TXT",
                               dirs.xml() + "20261201.XML.tmp", dirs.text() + "20261201.TXT.tmp"})
    EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
  std::system(("rm -rf '" + dirs.program + "'").c_str());
}

}  // namespace
}  // namespace logidx
