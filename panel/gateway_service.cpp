// The service functions over a ServiceControl backend and the statistics
// areas. The firewall helper and the service host are started with argument
// vectors only; the stop request is repeated once a second while the
// gateway's area is looked at every 100 ms, so the wait ends soon after the
// gateway has released it.
#include "panel/gateway_service.h"

#include <cstdio>

#include "panel/service_account.h"
#include "panel/stats_areas.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace panel {
namespace {

constexpr uint32_t kStopRepeatMs = 1000;
constexpr uint32_t kStopLookMs = 100;

// Sets the stop request of the named area when a live instance holds it;
// false when none does.
bool RequestStop(int (*open)(const PanelEnv&, plat::NamedArea&, StatsRecord&), const PanelEnv& env) {
  plat::NamedArea mapping;
  StatsRecord record;
  if (!open(env, mapping, record)) return false;
  record.Set(kStopRequest, 1);
  CloseStats(mapping, record);
  return true;
}

bool GatewayAreaHeld(const PanelEnv& env) {
  plat::NamedArea mapping;
  StatsRecord record;
  int held = OpenGatewayStats(env, mapping, record);
  CloseStats(mapping, record);
  return held != 0;
}

}  // namespace

int InstallGatewayService(PanelEnv& env) {
  // Nothing of the directory runs, not even the firewall helper, when another
  // account could have put it there.
  ServiceConfig config;
  config.program_path = env.program_dir + kServiceHostProgram;
  if (std::string why = PrepareServiceAccount(env.program_dir, config); !why.empty()) {
    env.show_message(why);
    return 0;
  }
  const std::string firewall = env.program_dir + kFirewallProgram;
  if (plat::FileExists(firewall)) {
    for (const char* program : kGatewayPrograms) {
      const std::string path = env.program_dir + program;
      if (plat::FileExists(path)) env.spawn(firewall, {path, kServiceDisplayName});
    }
  }
  if (!env.service->CanManage()) {
    env.show_message("Administrator rights are required for Windows service installation.");
    return 0;
  }
  if (int err = env.service->CreateOrReconfigure(config); err != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "CreateService Failed, Error = %lu.", static_cast<unsigned long>(err));
    env.show_message(text);
    return 0;
  }
  env.service->Start();
  return 1;
}

int IsServiceInstalled(PanelEnv& env) { return env.service->Exists() ? 1 : 0; }

int IsGatewayRunning(PanelEnv& env) {
  if (env.service->Exists() && env.service->State() != ServiceState::kStopped) return 1;
  return GatewayAreaHeld(env) ? 1 : 0;
}

int RemoveGatewayService(PanelEnv& env) {
  if (!env.service->CanManage()) return 0;
  if (env.service->Exists()) {
    env.service->SendStop();
    if (!env.service->Delete()) return 0;
  }
  return 1;
}

void StopGateway(PanelEnv& env) {
  if (env.service->Exists()) env.service->SendStop();
  const uint32_t start = plat::TickMs();
  uint32_t last_request = 0;
  bool requested = false;
  for (;;) {
    if (!requested || plat::TickMs() - last_request >= kStopRepeatMs) {
      RequestStop(OpenRadiusStats, env);
      if (!RequestStop(OpenGatewayStats, env)) return;
      last_request = plat::TickMs();
      requested = true;
    } else if (!GatewayAreaHeld(env)) {
      return;
    }
    if (plat::TickMs() - start >= env.stop_wait_ms) return;
    plat::SleepMs(kStopLookMs);
  }
}

}  // namespace panel
