// Program entry, start and stop order.
#include "gateway/app/entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include "gateway/core/exception_log.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/core/thread_registry.h"
#include "gateway/core/tls.h"
#include "gateway/identity/radius_server.h"
#include "gateway/identity/session_threads.h"
#include "gateway/identity/user_accounts.h"
#include "gateway/proxy/http_proxy.h"
#include "gateway/wap/wdp_sockets.h"
#include "gateway/wap/wsp_header_decoder.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/program_dir.h"
#include "platform/signals.h"

namespace {

constexpr uint32_t kMainLoopStepMs = 500;
constexpr uint32_t kThreadWaitMs = 300000;
constexpr uint32_t kThreadWaitStepMs = 100;
constexpr uint32_t kShutdownDelayMs = 5000;
constexpr size_t kProgramNameMax = 500;

}  // namespace

int ConsoleCtrlHandler(uint32_t event) {
  switch (event) {
    case plat::kCtrlCEvent:
    case plat::kCtrlBreakEvent:
    case plat::kCloseEvent:
    case plat::kShutdownEvent:
      StopFlag.store(1);
      break;
    default:
      break;
  }
  return 1;
}

bool StopAndWaitForThreads() {
  StopFlag.store(1);
  const uint32_t start = plat::TickMs();
  while (ActiveThreadCount.load() != 0 && plat::TickMs() - start < kThreadWaitMs) plat::SleepMs(kThreadWaitStepMs);
  return ActiveThreadCount.load() == 0;
}

void ShutdownDelay() { plat::SleepMs(kShutdownDelayMs); }

std::string WdpOnlyUpstreamProxy() {
  plat::IniFile ini;
  ini.Load(GetIniPath());
  std::string address = ini.Get("TOLVA", "IPAddress", "", 250);
  if (address.empty() || !IsLocalAddress(address.c_str())) address = "127.0.0.1";
  std::string port = ini.Get("TOLVA", "HttpProxyPort", "", 250);
  if (port.empty()) return {};
  return (address + ":" + port).substr(0, 499);
}

int GatewayMain(int argc, char** argv) {
  InstallExceptionReport();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string program = plat::ProgramPath();
  if (program.size() > kProgramNameMax) program.resize(kProgramNameMax);
  const ProcessModeFlags mode = ParseProcessMode(args, program);
  SetProcessMode(mode);
  ApplyEntryLetters(mode, Names());
  if (mode.WDPOnly) {
    GatewaySettings s = *Settings();
    s.HTTPProxy = WdpOnlyUpstreamProxy();
    PublishSettings(s);
  }

  plat::InstallConsoleHandler(ConsoleCtrlHandler);
  if (!OpenStatsArea()) return -1;
  OpenLogs();
  StartStatsThread();
  InitIniSettings();
  InitUserAccounts();
  InitWSPDateLock();
  InitWSPSessions();

  const bool radius_side = !mode.WDPOnly;
  const bool wdp_side = !mode.NoWDP && !mode.RadiusOnly;
  const bool proxy_side = !mode.WDPOnly && !mode.RadiusOnly;
  if (radius_side) InitRadius();
  if (wdp_side) InitWDP();
  if (proxy_side) InitHttpProxy();
  InitSSL();

  while (StopFlag.load() == 0) plat::SleepMs(kMainLoopStepMs);

  if (proxy_side) StopHttpProxy();
  if (wdp_side) StopWDP();
  if (radius_side) StopRadius();
  // Threads still running after the wait keep their locks, lists and the
  // statistics area: nothing they use is released under them.
  if (StopAndWaitForThreads()) {
    if (proxy_side) HttpProxyDeleteLocks();
    if (wdp_side) WDPDeleteLocks();
    if (radius_side) RadiusDeleteLocks();
    CloseSSL();
    StopWSPSessions();
    DeleteWSPDateLock();
    StopUserAccounts();
    CloseStatsArea();
  } else {
    DebugLogf("Stop: %u threads still active, their resources are left in place", ActiveThreadCount.load());
  }
  CloseLogs();
  ShutdownDelay();
  return 0;
}
