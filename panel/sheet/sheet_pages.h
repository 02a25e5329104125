// The six pages of the property sheet, in their tab order: "Service",
// "WAP2", "MSISDN", "Misc", "Users", "Reports". The first three show live
// figures (1-second timer).
#pragma once
#include <vector>

#include "panel/sheet/page.h"

namespace kavrixcp {

// New pages for the sheet (the sheet takes them over).
std::vector<Page*> MakePages(SheetContext& context);

}  // namespace kavrixcp
