// Directory keys of TOLVA.INI and the report subdirectories.
#include "logindexer/directories.h"

#include <sys/stat.h>

#include "platform/ini_file.h"

namespace logidx {
namespace {

// Directory texts hold at most 260 characters.
constexpr size_t kDirSize = 261;

// Appends "/" only when the text lacks it, so "logs" becomes "logs/" and "logs/" stays as it is;
// an empty text stays empty.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

// A missing key reads as "", which chooses the fallback directory; report_is_default records that
// choice so that only the default report directory is ever created.
Directories ReadDirectories(const std::string& program_dir) {
  plat::IniFile ini;
  ini.Load(program_dir + "TOLVA.INI");
  Directories dirs;
  dirs.program = program_dir;
  const std::string log = ini.Get("TOLVA", "LogDirectory", "", kDirSize);
  dirs.log = log.empty() ? program_dir : WithSlash(log);
  const std::string report = ini.Get("TOLVA", "ReportDirectory", "", kDirSize);
  dirs.report_is_default = report.empty();
  dirs.report = report.empty() ? program_dir + "REPORTS/" : WithSlash(report);
  return dirs;
}

void CreateReportDirectories(const Directories& dirs) {
  if (dirs.report_is_default) mkdir(dirs.report.c_str(), 0755);
  // mkdir makes only the last part of a path, so the report directory must exist before its three
  // subdirectories are made.
  mkdir(dirs.logdb().c_str(), 0755);
  mkdir(dirs.xml().c_str(), 0755);
  mkdir(dirs.text().c_str(), 0755);
}

}  // namespace logidx
