// The statistics areas over plat::NamedArea; words through std::atomic_ref so
// that each is read and written whole while the gateway counts.
#include "panel/stats_areas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace panel {
namespace {

// An area is read only when its owner is one a gateway of this directory runs
// as: the panel's own account (a gateway started from its console), root, or
// the directory's owner (the account the service runs the gateway as). An
// area of any other account is taken for none: its figures are not the
// gateway's and a stop request written into it would stop nothing.
int OpenArea(const PanelEnv& env, const std::string& name, plat::NamedArea& mapping, StatsRecord& record) {
  record.Detach();
  struct stat dir;
  const uid_t service_owner = stat(env.program_dir.c_str(), &dir) == 0 ? dir.st_uid : geteuid();
  if (!mapping.OpenExisting(name, kStatsAreaBytes, service_owner)) return 0;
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
  return OpenArea(env, env.gateway_stats, mapping, record);
}

int OpenRadiusStats(const PanelEnv& env, plat::NamedArea& mapping, StatsRecord& record) {
  return OpenArea(env, env.radius_stats, mapping, record);
}

void CloseStats(plat::NamedArea& mapping, StatsRecord& record) {
  record.Detach();
  mapping.Close();
}

}  // namespace panel
