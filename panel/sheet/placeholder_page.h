// A page of the sheet whose controls are not built yet: it shows one line
// saying so, reads no key and writes none, and accepts every Apply. A live
// page still runs its 1-second timer (with nothing to refresh).
#pragma once
#include "panel/sheet/page.h"

namespace kavrixcp {

class PlaceholderPage : public Page {
  Q_OBJECT

 public:
  PlaceholderPage(SheetContext& context, const QString& title, const QString& dialog, bool live);
};

}  // namespace kavrixcp
