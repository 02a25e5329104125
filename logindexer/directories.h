// Where the log indexer reads and writes: the program directory, the log
// directory (key LogDirectory of TOLVA.INI, else the program directory) and
// the report directory (key ReportDirectory, else REPORTS/ of the program
// directory) with its subdirectories LOGDB/, XML/ and TEXT/. Every directory
// text ends in "/". Read once at start.
#pragma once
#include <string>

namespace logidx {

struct Directories {
  std::string program;
  std::string log;
  std::string report;
  bool report_is_default = false;  // REPORTS/ of the program directory
  std::string logdb() const { return report + "LOGDB/"; }
  std::string xml() const { return report + "XML/"; }
  std::string text() const { return report + "TEXT/"; }
};

// Reads the two keys of section TOLVA from TOLVA.INI of program_dir.
Directories ReadDirectories(const std::string& program_dir);

// Creates the default report directory (a configured one must exist) and the
// three subdirectories, mode 0755; an existing directory is no error.
void CreateReportDirectories(const Directories& dirs);

}  // namespace logidx
