// The Reports page's model: DaysToKeepLogFile shown and written (0, 90 and
// numbers below 1 mean unset), EnableReports, the report directory, the day
// list (sorted, newest selected, any case of ".TXT") and the first 16,383
// bytes of a day's text.
#include "panel/report_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/panel/test_util.h"

namespace {

// Drives the Reports page model through plain functions: settings are read from an in-memory ini,
// turned into writes, applied to a real file, and the directory and day list are read from a
// temporary directory. On load, a missing key, 0, -5 and "x" all show as 90, and "30 days" shows
// its leading 30. On write, the typed text is kept as it is ("30 days" stays "30 days") or the key
// is deleted; 90, 0, -5, empty and "abc" are deleted. Applying {"90", true} to a file holding 30
// removes that key and adds EnableReports=Yes, keeping the CRLF line ends.
TEST(ReportList, DaysToKeep) {
  struct Case {
    const char* stored;  // nullptr: no key
    const char* shown;
  } loads[] = {{nullptr, "90"}, {"0", "90"}, {"-5", "90"}, {"30", "30"}, {"30 days", "30"}, {"x", "90"}};
  for (const auto& c : loads) {
    plat::IniFile ini;
    // An empty text has no TOLVA section at all; every stored case also sets EnableReports=Yes, so
    // enable_reports must be true exactly when a key was stored.
    ini.LoadText(c.stored ? std::string("[TOLVA]\nDaysToKeepLogFile=") + c.stored + "\nEnableReports=Yes\n" : "");
    panel::ReportsSettings s = panel::LoadReportsSettings(ini);
    EXPECT_EQ(s.days_to_keep, c.shown) << (c.stored ? c.stored : "(none)");
    EXPECT_EQ(s.enable_reports, c.stored != nullptr);
  }
  struct Write {
    const char* typed;
    std::optional<std::string> written;
  } writes[] = {{"30", "30"},       {"30 days", "30 days"}, {"90", std::nullopt}, {"0", std::nullopt},
                {"-5", std::nullopt}, {"", std::nullopt},   {"abc", std::nullopt}, {"1", "1"}};
  for (const auto& w : writes) {
    // The second field is false, so EnableReports is always written No; a nullopt value is a
    // deletion, as the next test's rewritten file shows.
    auto changes = panel::ReportsWrites({w.typed, false});
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].key, "DaysToKeepLogFile");
    EXPECT_EQ(changes[0].value, w.written) << w.typed;
    EXPECT_EQ(changes[1].key, "EnableReports");
    EXPECT_EQ(changes[1].value, "No");
  }
}

TEST(ReportList, ApplyWritesBothKeys) {
  paneltest::TempDir dir;
  paneltest::WriteFile(dir + "TOLVA.INI", "[TOLVA]\r\nDaysToKeepLogFile=30\r\n");
  EXPECT_EQ(panel::ApplyReportsSettings(dir + "TOLVA.INI", {"90", true}), 0);
  EXPECT_EQ(paneltest::ReadFile(dir + "TOLVA.INI"), "[TOLVA]\r\nEnableReports=Yes\r\n");
}

TEST(ReportList, Directory) {
  plat::IniFile ini;
  // With no ReportDirectory key, the directory is the given program directory plus REPORTS/.
  EXPECT_EQ(panel::ReportDirectory(ini, "/opt/kavrix/"), "/opt/kavrix/REPORTS/");
  ini.LoadText("[TOLVA]\nReportDirectory=/var/reports\n");
  EXPECT_EQ(panel::ReportDirectory(ini, "/opt/kavrix/"), "/var/reports/");
  ini.LoadText("[TOLVA]\nReportDirectory=/var/reports/\n");
  // A stored trailing slash is not doubled.
  EXPECT_EQ(panel::ReportDirectory(ini, "/opt/kavrix/"), "/var/reports/");
}

TEST(ReportList, DaysAndText) {
  paneltest::TempDir dir;
  const std::string reports = dir + "REPORTS/";
  // REPORTS does not exist yet, so there are no days and no selection (-1).
  EXPECT_TRUE(panel::ShowReports(reports).days.empty()) << "no directory, no days";
  EXPECT_EQ(panel::ShowReports(reports).selected, -1);

  std::filesystem::create_directories(reports + "TEXT");
  paneltest::WriteFile(reports + "TEXT/20261214.TXT", "Usage report\r\nline 2\r\n");
  paneltest::WriteFile(reports + "TEXT/20261201.TXT", "older");
  // The lower-case .txt is listed; the .XML file, the bare ".TXT" with no day and the directory
  // named 20261217.TXT are not.
  paneltest::WriteFile(reports + "TEXT/20261215.txt", std::string(20000, 'r'));
  paneltest::WriteFile(reports + "TEXT/20261216.XML", "not a text report");
  paneltest::WriteFile(reports + "TEXT/.TXT", "no day");
  std::filesystem::create_directory(reports + "TEXT/20261217.TXT");

  panel::ReportView view = panel::ShowReports(reports);
  EXPECT_EQ(view.days, (std::vector<std::string>{"20261201", "20261214", "20261215"}));
  // Three days sorted ascending put the newest at index 2.
  EXPECT_EQ(view.selected, 2);
  ASSERT_TRUE(view.text);
  // The 20000-byte file is cut to 16383 bytes.
  EXPECT_EQ(view.text->size(), 16383u) << "the first 16,383 bytes";

  EXPECT_EQ(panel::ReadReportText(reports, "20261214"), "Usage report\r\nline 2\r\n");
  EXPECT_FALSE(panel::ReadReportText(reports, "20261217")) << "a directory is no report";
  EXPECT_FALSE(panel::ReadReportText(reports, "20990101"));
  // A day holding a path is refused, so a name cannot reach a file outside TEXT.
  EXPECT_FALSE(panel::ReadReportText(reports, "../TEXT/20261214"));
}

}  // namespace
