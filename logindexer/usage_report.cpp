#include "logindexer/usage_report.h"

namespace logidx {

void ScanLogsReport(const Directories&, const std::set<std::string>&) {}

}  // namespace logidx
