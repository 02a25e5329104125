// The report phase of the log indexer: for every day whose database
// (LOGDB/*.DB) is newer than its XML report, the day's usage report is
// written twice, as XML/YYYYMMDD.XML for programs and TEXT/YYYYMMDD.TXT for
// people: the day's peaks from the statistics files, the request, session and
// subscriber totals and the hundred busiest subscribers, domains and servers.
// Both files are written aside and renamed into place, text first and XML
// last, since an XML report marks its day as finished. Runs in the indexer's
// only thread, after the index phase; every XML line is echoed to standard
// output.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "logindexer/directories.h"

namespace logidx {

// Writes the reports of every database newer than its XML report, except the
// days in unfinished (their load stopped part-way in this run).
void ScanLogsReport(const Directories& dirs, const std::set<std::string>& unfinished);

// Writes both reports of one day from its database; false (and neither
// report left) when a report cannot be created or written or the database
// cannot be opened.
bool WriteDayReport(const Directories& dirs, const std::string& db_path, const std::string& day);

// Sets both to 0, then to the largest first and second little-endian words of
// the day's statistics files TOLVA-YYYYMMDD*.STATS.BIN in log_dir.
void ReadDayPeaks(const std::string& log_dir, const std::string& day, uint32_t* peak_users,
                  uint32_t* peak_requests);

// Text for an XML element: &, < and > escaped, bytes that are not UTF-8 as
// character references of their Latin-1 value, control characters other than
// TAB as '?'.
std::string XmlText(const std::string& text);

}  // namespace logidx
