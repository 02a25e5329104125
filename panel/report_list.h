// The Reports page without its widgets: how long the gateway keeps its daily
// files and whether it starts the log indexer (loaded from TOLVA.INI and
// written back on Apply), and the text usage reports that the indexer writes,
// one file per day named YYYYMMDD.TXT in the "TEXT/" folder of the report
// directory: the list of days and the start of a day's text. GUI thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "panel/settings_file.h"
#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace panel {

// The gateway's default for DaysToKeepLogFile.
inline constexpr int64_t kDefaultDaysToKeep = 90;
// The part of a report that is shown.
inline constexpr size_t kReportTextMax = 16383;
// ReportDirectory is read with at most 260 characters.
inline constexpr size_t kReportDirectorySize = 261;

struct ReportsSettings {
  std::string days_to_keep = "90";  // "# Days to Keep Log Files"
  bool enable_reports = false;      // "Generate Usage Reports"
  bool operator==(const ReportsSettings&) const = default;
};

// The days shown are the value's number, or 90 when it is below 1 (unset).
ReportsSettings LoadReportsSettings(const plat::IniFile& ini);

// The key writes of Apply: the days as typed when their number is 1 or more
// and not 90, else the key is deleted (the gateway then keeps 90 days);
// EnableReports "Yes" or "No".
std::vector<plat::IniChange> ReportsWrites(const ReportsSettings& s);

// Apply: writes the two keys in one replacement; 0 or an errno value.
// With loaded (the settings as the page was filled) only the keys the
// operator changed are written.
int ApplyReportsSettings(const SettingsFile& settings, const ReportsSettings& s,
                         const ReportsSettings* loaded = nullptr);

// The report directory with its trailing "/": ReportDirectory, or the program
// directory followed by "REPORTS/" when it is empty.
std::string ReportDirectory(const plat::IniFile& ini, const std::string& program_dir);

// The days that have a text report ("TEXT/*.TXT" in any case, each name up to
// its first '.'), sorted, the newest last.
std::vector<std::string> ListReportDays(const std::string& report_dir);

// At most 16,383 bytes of the day's text report, or nullopt when it cannot be
// opened (the page then keeps the text it shows).
std::optional<std::string> ReadReportText(const std::string& report_dir, const std::string& day);

// What the page shows each time it is shown: the list refilled, the last
// (newest) day selected (-1 with none) and its text.
struct ReportView {
  std::vector<std::string> days;
  int selected = -1;
  std::optional<std::string> text;
};
ReportView ShowReports(const std::string& report_dir);

}  // namespace panel
