// Opening the statistics areas of the running gateway ("Kavrix_Stats") and of
// a RADIUS-only instance beside it ("Krvrix_Stats"). An area counts only while
// its instance holds it: one left by a crashed process is treated as absent.
// The panel opens existing areas only, never creates or re-modes one, and
// reads only an area of its own account, of root or of the program
// directory's owner (the service's account); any other is treated as absent.
#pragma once
#include "panel/panel_env.h"
#include "panel/stats_record.h"
#include "platform/named_area.h"

namespace panel {

// 1 with the gateway's area mapped into mapping and record, 0 when it cannot
// be opened or mapped. CloseStats releases it.
int OpenGatewayStats(const PanelEnv& env, plat::NamedArea& mapping, StatsRecord& record);

// The same for the RADIUS-only instance's area.
int OpenRadiusStats(const PanelEnv& env, plat::NamedArea& mapping, StatsRecord& record);

// Unmaps and closes whichever of the two is open.
void CloseStats(plat::NamedArea& mapping, StatsRecord& record);

}  // namespace panel
