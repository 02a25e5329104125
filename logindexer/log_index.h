// The index phase of the log indexer: every finished day's access log
// (TOLVA-YYYYMMDD.LOG of the log directory, never today's, never a day whose
// XML report exists) is loaded into its database LOGDB/YYYYMMDD.DB. A load
// that an earlier run left half-done is completed; a database that SQLite
// calls corrupt is moved aside to .BAD and built again. Runs in the indexer's
// only thread.
#pragma once
#include <set>
#include <string>

#include "logindexer/directories.h"
#include "platform/clock.h"

namespace logidx {

// Loads every finished day. Days whose database may be incomplete are added
// to *unfinished: their reports must wait, since a report marks a day as done.
void ScanLogsIndex(const Directories& dirs, const plat::LocalTime& today, std::set<std::string>* unfinished);

// Loads one day's log into its database (both paths given); the day is the
// eight digits YYYYMMDD. False when the day's database may be incomplete (the
// load failed part-way, or could not be made).
bool LoadDay(const std::string& log_path, const std::string& db_path, const std::string& day);

}  // namespace logidx
