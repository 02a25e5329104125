// A copy of a statistics area's words taken in one go, so that the pages
// format their live lines from plain values: the areas are opened, copied and
// closed again at each refresh and never held between ticks.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "panel/panel_env.h"
#include "panel/stats_record.h"

namespace panel {

using StatsWords = std::array<uint32_t, kStatsWordCount>;

// The words of an open record.
StatsWords CopyStatsWords(const StatsRecord& record);

// The gateway's words ("Kavrix_Stats"), or nullopt when no gateway holds it.
std::optional<StatsWords> ReadGatewayWords(const PanelEnv& env);

// The RADIUS-only instance's words ("Krvrix_Stats"), or nullopt.
std::optional<StatsWords> ReadRadiusWords(const PanelEnv& env);

}  // namespace panel
