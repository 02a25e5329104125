// DaysToKeepLogFile, EnableReports and the text report list of the Reports
// page.
#include "panel/report_list.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "panel/page_values.h"
#include "platform/files.h"

namespace panel {
namespace {

// Reads at most max bytes of a regular file (a FIFO or device never blocks
// the page); nullopt when it cannot be opened.
std::optional<std::string> ReadStart(const std::string& path, size_t max) {
  // O_NONBLOCK keeps opening a FIFO from blocking, and the fstat below then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // The buffer is sized to max up front and cut to the bytes actually read.
  std::string text(max, '\0');
  size_t done = 0;
  while (done < max) {
    ssize_t n = read(fd, text.data() + done, max - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop, and any text read so far is kept.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(done);
  return text;
}

}  // namespace

ReportsSettings LoadReportsSettings(const plat::IniFile& ini) {
  ReportsSettings s;
  const int64_t days = plat::ParseIniInt(ReadKey(ini, "DaysToKeepLogFile"));
  // A missing, zero or negative value shows kDefaultDaysToKeep.
  s.days_to_keep = std::to_string(days < 1 ? kDefaultDaysToKeep : days);
  s.enable_reports = IsYesText(ReadKey(ini, "EnableReports"));
  return s;
}

std::vector<plat::IniChange> ReportsWrites(const ReportsSettings& s) {
  const int64_t days = plat::ParseIniInt(s.days_to_keep);
  std::optional<std::string> kept;
  // Days below 1 or equal to the default delete the key, so only a non-default value is stored.
  if (days >= 1 && days != kDefaultDaysToKeep) kept = s.days_to_keep;
  return {{kTolvaSection, "DaysToKeepLogFile", kept}, {kTolvaSection, "EnableReports", YesNo(s.enable_reports)}};
}

int ApplyReportsSettings(const SettingsFile& settings, const ReportsSettings& s, const ReportsSettings* loaded) {
  std::vector<plat::IniChange> writes = ReportsWrites(s);
  if (loaded) writes = ChangedWrites(writes, ReportsWrites(*loaded));
  // With nothing changed 0 is returned and the file is not touched.
  return writes.empty() ? 0 : settings.WriteAll(writes);
}

std::string ReportDirectory(const plat::IniFile& ini, const std::string& program_dir) {
  std::string dir = ini.Get(kTolvaSection, "ReportDirectory", "", kReportDirectorySize);
  // program_dir ends in "/", so the default is its REPORTS subdirectory.
  if (dir.empty()) return program_dir + "REPORTS/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::vector<std::string> ListReportDays(const std::string& report_dir) {
  std::vector<std::string> days;
  for (const auto& found : plat::FindFiles(report_dir + "TEXT/", "*.TXT")) {
    // The day is the name up to its first dot, so "a.b.TXT" lists as "a"; a name starting with a
    // dot gives an empty day, which is skipped.
    std::string day = found.name.substr(0, found.name.find('.'));
    if (!day.empty()) InsertSorted(days, std::move(day));
  }
  return days;
}

std::optional<std::string> ReadReportText(const std::string& report_dir, const std::string& day) {
  // A day containing "/" is refused, so reads stay inside TEXT/.
  if (day.find('/') != std::string::npos) return std::nullopt;
  const std::string text_dir = report_dir + "TEXT/";
  // The exact-case name is tried first, and the listing is searched only when it cannot be read.
  if (auto text = ReadStart(text_dir + day + ".TXT", kReportTextMax)) return text;
  // The listing matched ".TXT" in any case; so does the opening.
  for (const auto& found : plat::FindFiles(text_dir, day + ".TXT"))
    if (found.name.size() == day.size() + 4 && found.name.compare(0, day.size(), day) == 0)
      return ReadStart(text_dir + found.name, kReportTextMax);
  return std::nullopt;
}

ReportView ShowReports(const std::string& report_dir) {
  ReportView view;
  view.days = ListReportDays(report_dir);
  if (!view.days.empty()) {
    // The last day in sorted order is selected and its text read; with no days, no text is read.
    view.selected = static_cast<int>(view.days.size() - 1);
    view.text = ReadReportText(report_dir, view.days.back());
  }
  return view;
}

}  // namespace panel
