// The statistics areas over plat::NamedArea; words through std::atomic_ref so
// that each is read and written whole while the gateway counts.
#include "panel/stats_areas.h"

#include <atomic>

namespace panel {
namespace {

int OpenArea(const std::string& name, plat::NamedArea& mapping, StatsRecord& record) {
  record.Detach();
  if (!mapping.OpenExisting(name, kStatsAreaBytes)) return 0;
  record.Attach(mapping);
  return 1;
}

}  // namespace

uint32_t StatsRecord::Get(StatsWord word) const {
  if (!words_ || word >= kStatsWordCount) return 0;
  return std::atomic_ref<uint32_t>(words_[word]).load(std::memory_order_relaxed);
}

void StatsRecord::Set(StatsWord word, uint32_t value) {
  if (!words_ || word >= kStatsWordCount) return;
  std::atomic_ref<uint32_t>(words_[word]).store(value, std::memory_order_relaxed);
}

void StatsRecord::Attach(plat::NamedArea& mapping) {
  words_ = mapping.IsOpen() && mapping.Size() >= kStatsAreaBytes ? static_cast<uint32_t*>(mapping.Data()) : nullptr;
}

int OpenGatewayStats(const PanelEnv& env, plat::NamedArea& mapping, StatsRecord& record) {
  return OpenArea(env.gateway_stats, mapping, record);
}

int OpenRadiusStats(const PanelEnv& env, plat::NamedArea& mapping, StatsRecord& record) {
  return OpenArea(env.radius_stats, mapping, record);
}

void CloseStats(plat::NamedArea& mapping, StatsRecord& record) {
  record.Detach();
  mapping.Close();
}

}  // namespace panel
