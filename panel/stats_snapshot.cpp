// Copies of the statistics areas for the live lines of the pages. GUI thread.
#include "panel/stats_snapshot.h"

#include "panel/stats_areas.h"

namespace panel {
namespace {

using OpenFn = int (*)(const PanelEnv&, plat::NamedArea&, StatsRecord&);

// Opens through the given function, copies all words and closes again before returning, so no area
// stays mapped after the call. A result of 0 from open gives nullopt.
std::optional<StatsWords> ReadWords(const PanelEnv& env, OpenFn open) {
  plat::NamedArea mapping;
  StatsRecord record;
  if (!open(env, mapping, record)) return std::nullopt;
  StatsWords words = CopyStatsWords(record);
  CloseStats(mapping, record);
  return words;
}

}  // namespace

// words starts zeroed, and Get returns 0 for a record that maps nothing, so an unopened record
// gives all zeros.
StatsWords CopyStatsWords(const StatsRecord& record) {
  StatsWords words{};
  for (size_t i = 0; i < kStatsWordCount; ++i) words[i] = record.Get(static_cast<StatsWord>(i));
  return words;
}

std::optional<StatsWords> ReadGatewayWords(const PanelEnv& env) { return ReadWords(env, OpenGatewayStats); }

std::optional<StatsWords> ReadRadiusWords(const PanelEnv& env) { return ReadWords(env, OpenRadiusStats); }

}  // namespace panel
