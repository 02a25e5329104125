// The report phase of the log indexer (not written yet).
#pragma once
#include <set>
#include <string>

#include "logindexer/directories.h"

namespace logidx {

void ScanLogsReport(const Directories& dirs, const std::set<std::string>& unfinished);

}  // namespace logidx
