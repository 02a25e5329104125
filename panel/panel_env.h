// What the panel's service and statistics functions work on: the program
// directory, the service backend, the names of the two statistics areas, how
// a message box is shown and how a program is started. main fills it for the
// machine; tests put in a fake backend, their own area names and recorders.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "panel/service_control.h"
#include "panel/stats_record.h"
#include "platform/kept_replace.h"

namespace panel {

// Longest wait of StopGateway for the gateway's area to go: the gateway's own
// stop takes up to 300 s of thread wait and 5 s more.
inline constexpr uint32_t kStopGatewayWaitMs = 330000;

using MessageFn = std::function<void(const std::string& text)>;
using SpawnFn = std::function<bool(const std::string& path, const std::vector<std::string>& args)>;

// Writes a message line on standard error (the panel without a window).
void MessageToStderr(const std::string& text);

// Starts a program detached (argument vector, no shell, no inherited descriptors).
bool SpawnProgram(const std::string& path, const std::vector<std::string>& args);

struct PanelEnv {
  PanelEnv(std::string dir, ServiceControl& backend) : program_dir(std::move(dir)), service(&backend) {}

  std::string program_dir;  // with its trailing "/"
  ServiceControl* service;
  // The rule of the writes in program_dir: a raised panel's RaisedRule, which
  // opened the directory at start (every write goes into that directory);
  // none for a panel that runs as its own account.
  plat::KeptReplaceRule write_rule;
  std::string gateway_stats = kGatewayStatsName;
  std::string radius_stats = kRadiusStatsName;
  MessageFn show_message = MessageToStderr;
  SpawnFn spawn = SpawnProgram;
  uint32_t stop_wait_ms = kStopGatewayWaitMs;
};

}  // namespace panel
