// Daily clean-up. Runs on the settings thread.
#include "gateway/core/housekeeping.h"

#include <cctype>
#include <unistd.h>

#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "platform/ascii_case.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/program_dir.h"

namespace {

// Days before the first of each month in a non-leap year; DayOfYear adds one from March on in a
// leap year.
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Reads n digits at text; false when they are not all digits.
bool Digits(const std::string& text, size_t at, size_t n, int& value) {
  if (text.size() < at + n) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Deletes the files matching pattern whose names are a known prefix followed by
// a YYYYMMDD date older than days.
void DeleteDatedFiles(const std::string& dir, const char* pattern, const plat::LocalTime& today, uint32_t days) {
  const std::string prefixes[] = {Names().access_prefix, "ERROR-", "RADIUS-"};
  for (const plat::FoundFile& f : plat::FindFiles(dir, pattern)) {
    // The first prefix that matches decides the name: on bad digits, or after the age check, the
    // loop breaks without trying the others.
    for (const std::string& prefix : prefixes) {
      if (!plat::StartsWithNoCase(f.name, prefix)) continue;
      int y, m, d;
      if (!Digits(f.name, prefix.size(), 4, y) || !Digits(f.name, prefix.size() + 4, 2, m) ||
          !Digits(f.name, prefix.size() + 6, 2, d))
        break;
      const int doy = DayOfYear(y, m, d);
      if (doy != 0 && IsOlderThanDays(y, doy, today, days)) unlink((dir + f.name).c_str());
      break;
    }
  }
}

void DeleteOldReportDatabases(const plat::LocalTime& today, uint32_t days) {
  std::string dir = plat::IniRead(GetIniPath(), "TOLVA", "ReportDirectory", "", 260);
  if (dir.empty()) {
    dir = plat::ProgramDir() + "REPORTS/";
  } else if (dir.back() != '/') {
    dir += '/';
  }
  dir += "LOGDB/";
  for (const plat::FoundFile& f : plat::FindFiles(dir, "*.DB")) {
    // d starts at 1 so a monthly name, which has no day digits, counts from the first of its
    // month.
    int y, m, d = 1;
    if (Digits(f.name, 0, 8, y)) {
      // The eight digits were read as one number, so dividing by 10000 leaves the year; month and
      // day are then read again from their own places.
      y = y / 10000;
      Digits(f.name, 4, 2, m);
      Digits(f.name, 6, 2, d);
    } else if (Digits(f.name, 0, 4, y) && Digits(f.name, 4, 2, m)) {
      // A monthly database counts from the first day of the following month.
      if (++m > 12) {
        // The database of month 12 counts from month 1 of the following year.
        m = 1;
        ++y;
      }
    } else {
      continue;
    }
    const int doy = DayOfYear(y, m, d);
    if (doy != 0 && IsOlderThanDays(y, doy, today, days)) unlink((dir + f.name).c_str());
  }
}

}  // namespace

int IsLeapYear(int year) { return year % 4 == 0 ? 1 : 0; }

int DayOfYear(int year, int month, int day) {
  if (month < 1 || month > 12) return 0;
  int doy = kDaysBefore[month - 1] + day;
  // Month 3, day 1 of a leap year: kDaysBefore[2] = 59, plus 1, plus 1 gives 61.
  if (month >= 3 && IsLeapYear(year)) ++doy;
  return doy;
}

bool IsOlderThanDays(int file_year, int file_day_of_year, const plat::LocalTime& today, uint32_t days) {
  const int64_t t = DayOfYear(today.year, today.month, today.day);
  const int64_t f = file_day_of_year;
  // Same or later year: with days 30 and today day 50, a file of day 19 is deleted (50 > 49), one
  // of day 20 kept.
  if (file_year >= today.year) return t > f + days;
  // Any earlier year is taken as exactly 365 days back: with days 30 and today day 10, a file of
  // day 340 is deleted (375 > 370) and one of day 350 kept (375 > 380 fails).
  return t + 365 > f + days;
}

void DeleteTmpFiles() {
  const std::string dir = plat::ProgramDir();
  for (const plat::FoundFile& f : plat::FindFiles(dir, "*.TMP")) unlink((dir + f.name).c_str());
}

void DeleteOldLogFiles() {
  const plat::LocalTime today = plat::LocalNow();
  const uint32_t days = Settings()->DaysToKeepLogFile;
  const std::string dir = plat::ProgramDir();
  DeleteDatedFiles(dir, "*.LOG", today, days);
  DeleteDatedFiles(dir, "*.STATS.BIN", today, days);
  DeleteOldReportDatabases(today, days);
}

void DeleteOldFiles(const std::string& directory, uint32_t days) {
  const plat::LocalTime today = plat::LocalNow();
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  for (const plat::FoundFile& f : plat::FindFiles(dir, "*", true)) {
    if (f.is_dir) {
      // Names starting with '.' are skipped, which also keeps the recursion off "." and "..".
      if (f.name[0] != '.') DeleteOldFiles(dir + f.name, days);
      continue;
    }
    const plat::LocalTime made = plat::LocalAt(f.mtime);
    if (IsOlderThanDays(made.year, DayOfYear(made.year, made.month, made.day), today, days))
      unlink((dir + f.name).c_str());
  }
  // Runs after every subdirectory has been handled; rmdir fails on a directory that still holds
  // entries, so only an emptied one is removed.
  rmdir(directory.c_str());
}
