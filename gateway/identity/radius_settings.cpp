// Snapshot store of the RADIUS settings: one atomic shared pointer, replaced
// whole by the RADIUS settings thread.
#include "gateway/identity/radius_settings.h"

#include <atomic>

namespace {
std::atomic<std::shared_ptr<const RadiusSettings>> current{std::make_shared<const RadiusSettings>()};
}  // namespace

std::shared_ptr<const RadiusSettings> GetRadiusSettings() { return current.load(); }

void PublishRadiusSettings(const RadiusSettings& settings) {
  current.store(std::make_shared<const RadiusSettings>(settings));
}
