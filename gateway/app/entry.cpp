// Program entry, start and stop order.
#include "gateway/app/entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include "gateway/core/descriptor_shortage.h"
#include "gateway/core/exception_log.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/core/thread_registry.h"
#include "gateway/core/tls.h"
#include "gateway/core/version.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/radius_server.h"
#include "gateway/identity/session_threads.h"
#include "gateway/identity/thread_queue.h"
#include "gateway/identity/user_accounts.h"
#include "gateway/proxy/http_proxy.h"
#include "gateway/proxy/listeners.h"
#include "gateway/proxy/proxy_settings.h"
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
// Longest wait of the start summary for the settings threads' first pass.
constexpr uint32_t kSummaryWaitMs = 5000;

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ModeText(const ProcessModeFlags& mode) {
  std::string text;
  auto add = [&text](const char* part) { text += (text.empty() ? "" : ", ") + std::string(part); };
  if (mode.RadiusOnly) add("RADIUS only");
  if (mode.WTLSOnly) {
    add("WAP only on the WTLS ports (WTLSONLY)");
  } else if (mode.WDPOnly) {
    add("WAP only (WDPONLY)");
  }
  if (mode.NoWDP) add("no WAP ports (NOWDP)");
  if (mode.NoRadius) add("no RADIUS sockets (NORADIUS)");
  return text.empty() ? "full instance" : text;
}

std::string DayName(const char* prefix, const plat::LocalTime& t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s%04d%02d%02d.LOG", prefix, t.year, t.month, t.day);
  return buf;
}

// Longest wait for the RADIUS settings thread's first pass before the WAP
// side and the proxy open: a pass that has not ended by then is reported and
// the start goes on.
constexpr uint32_t kRadiusFirstPassWaitMs = 60000;

// True once a stop is asked for: a console signal pending for the process is
// taken here first. The main thread is the only one that takes them (every
// thread blocks them), so each of its waits for StopFlag looks for them too.
bool StopAsked() {
  plat::TakeConsoleSignal(0);
  return StopFlag.load() != 0;
}

// The first pass of the RADIUS settings thread builds the host lists that
// every request is checked against (the include-MSISDN, header-enrichment and
// blocked hosts). A request served before it would find them empty: an
// identity host refused to a connect-only client and without its MSISDN
// header, a blocked host reachable. So the WAP side and the proxy open only
// after it.
void WaitForRadiusFirstPass() {
  const uint32_t start = plat::TickMs();
  while (!RadiusStartPassDone() && !StopAsked()) {
    if (plat::TickMs() - start >= kRadiusFirstPassWaitMs) {
      WriteDebugLog("Start:  the RADIUS settings have not been read yet, going on without them");
      return;
    }
    plat::SleepMs(5);
  }
}

void WaitForFirstPasses(bool radius, bool proxy) {
  const uint32_t start = plat::TickMs();
  while (plat::TickMs() - start < kSummaryWaitMs && !StopAsked() &&
         ((radius && !RadiusStartPassDone()) || (proxy && !ProxyStartPassDone())))
    plat::SleepMs(20);
}

// What an operator needs to know once the gateway is up: the mode, the
// program directory, every port actually listened on and where the logs go.
// A stop asked for during the start (Ctrl-C in its first seconds) cuts the
// start short, so the ports opened by then are not what the instance would
// have listened on: the operator is told the start did not complete instead.
void PrintStartSummary(const ProcessModeFlags& mode, bool radius, bool wdp, bool proxy) {
  WaitForFirstPasses(radius && !mode.NoRadius, proxy);
  if (StopAsked()) {
    ConsoleLine("%s start stopped before it completed: %s", VersionBanner, ModeText(mode).c_str());
    return;
  }
  ConsoleLine("%s started: %s", VersionBanner, ModeText(mode).c_str());
  ConsoleLine("Program directory: %s", plat::ProgramDir().c_str());
  int listening = 0;
  if (wdp) {
    const struct {
      uint16_t port;
      const char* what;
    } wap[] = {{kWDPPortConnectionLess, "WAP connectionless"},
               {kWDPPortConnectionOriented, "WAP"},
               {kWDPPortWTLSConnectionLess, "WAP connectionless over WTLS"},
               {kWDPPortWTLSConnectionOriented, "WAP over WTLS"}};
    for (const auto& w : wap) {
      const std::vector<std::string> addresses = WDPBoundAddresses(w.port);
      if (addresses.empty()) continue;
      std::string where;
      for (const std::string& a : addresses) where += (where.empty() ? "" : " ") + (a == "*" ? "every address" : a);
      ConsoleLine("Listening on UDP %u (%s, %s)", w.port, w.what, where.c_str());
      ++listening;
    }
  }
  if (radius) {
    if (const uint16_t port = RadiusAcctSocketPort()) {
      ConsoleLine("Listening on UDP %u (RADIUS accounting)", port);
      ++listening;
    }
    if (const uint16_t port = RadiusAuthSocketPort()) {
      ConsoleLine("Listening on UDP %u (RADIUS authentication)", port);
      ++listening;
    }
  }
  if (proxy) {
    const struct {
      ProxyListener listener;
      const char* what;
    } tcp[] = {{kHttpListener, "HTTP proxy, HttpProxyPort"},
               {kHttpListener2, "HTTP proxy, HttpProxyPort2"},
               {kIcapListener, "ICAP server, ICAPServerPort"}};
    for (const auto& t : tcp) {
      if (const uint16_t port = ProxyListenerPort(t.listener)) {
        ConsoleLine("Listening on TCP %u (%s)", port, t.what);
        ++listening;
      }
    }
  }
  if (listening == 0) ConsoleLine("Listening on no port yet (see the messages above and TOLVA.INI)");
  const plat::LocalTime today = plat::LocalNow();
  std::string logs = "Logs in the program directory: access " + DayName(Names().access_prefix.c_str(), today) +
                     ", errors " + DayName("ERROR-", today);
  if (radius && GetRadiusSettings()->RadiusEnableLog) logs += ", RADIUS " + DayName("RADIUS-", today);
  logs += DebugOn() ? ", debug " + Names().debug_log : std::string(", no debug log (Debug=No)");
  ConsoleLine("%s", logs.c_str());
  ConsoleLine("Ctrl-C or SIGTERM stops the gateway.");
  ConsoleMarkStarted();
}

// --help, -h and /? (every other word is a mode option or ignored).
bool IsHelpOption(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

// The arguments that select no process mode. They are ignored, as every
// word that is not an option is, but a misspelt mode would otherwise start a
// full instance without a word: the operator is told which ones they were.
void ReportUnrecognisedOptions(const std::vector<std::string>& args) {
  std::string unknown;
  size_t count = 0;
  for (const std::string& arg : args) {
    const ProcessModeFlags f = ParseProcessMode({arg}, "");
    if (f.WDPOnly || f.WTLSOnly || f.NoWDP || f.RadiusOnly || f.NoRadius) continue;
    unknown += (unknown.empty() ? "" : " ") + arg;
    ++count;
  }
  if (count == 0) return;
  ConsoleError("%s %s not recognised and ignored (--help lists the options)",
               count == 1 ? "option" : "options", unknown.c_str());
}

// What the operator waits for once the stop begins: the 1 s pause of each
// worker queue that is emptied (one per side started, with the pool on),
// about a second for the threads to see StopFlag and end, and the fixed
// shutdown delay.
uint32_t StopEstimateSeconds(bool radius, bool wdp, bool proxy) {
  uint32_t ms = kShutdownDelayMs + 1000;
  if (ThreadPoolOn()) ms += (radius + wdp + proxy) * kThreadQFlushSleepMs;
  return (ms + 500) / 1000;
}

void PrintHelp(const std::string& program) {
  const std::string name = FileName(program).empty() ? "KAVRIXS" : FileName(program);
  printf(
      "Usage: %s [option]...\n"
      "%s: the WAP gateway, RADIUS server, HTTP proxy and ICAP server.\n"
      "It reads TOLVA.INI from its own directory and writes its logs there;\n"
      "it runs until Ctrl-C or SIGTERM.\n"
      "\n"
      "Options (written with \"/\" or \"-\", in any case):\n"
      "  (none)        full instance: every side that TOLVA.INI enables\n"
      "  WDPONLY       WAP only: no RADIUS server, no HTTP proxy; requests go\n"
      "                through the HTTP proxy instance on this machine\n"
      "  WTLSONLY      WAP only, on the WTLS ports 9202 and 9203\n"
      "  NOWDP         no WAP ports\n"
      "  RADIUSONLY    RADIUS only (also a copy of the program whose name\n"
      "                contains \"-radius\", e.g. %s-RADIUS)\n"
      "  NORADIUS      no RADIUS sockets: subscribers are asked from the\n"
      "                RADIUS instance (VekWAPRadiusPrimary, VekWAPRadiusSecondary)\n"
      "  --help, -h, /?  this text\n"
      "Any other argument is ignored; the gateway names it on standard error.\n"
      "\n"
      "Exit status: 0 after an orderly stop; 255 when the start is refused (an\n"
      "instance of the same mode runs, or the logs cannot be written); 220 after\n"
      "an unhandled fault (report in EXCEPT.LOG).\n",
      name.c_str(), VersionBanner, name.c_str());
}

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

std::string WdpOnlyUpstreamProxy(SettingNotes* notes) {
  plat::IniFile ini;
  ini.Load(GetIniPath());
  std::string address = ini.Get("TOLVA", "IPAddress", "", 250);
  if (address.empty() || !IsLocalAddress(address.c_str())) address = "127.0.0.1";
  std::string port = ini.Get("TOLVA", "HttpProxyPort", "", 250);
  if (port.empty()) return {};
  const std::string upstream = (address + ":" + port).substr(0, 499);
  CheckNumberSetting(notes, "HttpProxyPort", port, 1, 65535, "the upstream proxy " + upstream);
  return upstream;
}

int GatewayMain(int argc, char** argv) {
  // Console lines reach a file or a pipe (a service journal, tee) when they
  // are written, not when a block of them is full or the program ends.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  for (const std::string& arg : args) {
    if (IsHelpOption(arg)) {
      PrintHelp(plat::ProgramPath());
      return 0;
    }
  }

  InstallExceptionReport();
  // The proxy's connection cap follows the descriptor limit: the soft one
  // goes up to the hard one, whatever started the gateway.
  RaiseDescriptorLimit();
  std::string program = plat::ProgramPath();
  if (program.size() > kProgramNameMax) program.resize(kProgramNameMax);
  const ProcessModeFlags mode = ParseProcessMode(args, program);
  ReportUnrecognisedOptions(args);
  SetProcessMode(mode);
  ApplyEntryLetters(mode, Names());
  SettingNotes upstream_notes;  // reported once the logs are open
  if (mode.WDPOnly) {
    GatewaySettings s = *Settings();
    s.HTTPProxy = WdpOnlyUpstreamProxy(&upstream_notes);
    PublishSettings(s);
  }

  plat::InstallConsoleHandler(ConsoleCtrlHandler);
  if (!OpenStatsArea()) return -1;
  OpenLogs();
  std::string problem;
  if (!LogsWritable(&problem)) {
    ConsoleError("%s: start refused, no logs could be written (the RADIUS log among them)", problem.c_str());
    CloseLogs();
    CloseStatsArea();
    return -1;
  }
  ReportSettingNotes(upstream_notes);
  StartStatsThread();
  InitIniSettings();
  InitUserAccounts();
  InitWSPDateLock();
  InitWSPSessions();

  const bool radius_side = !mode.WDPOnly;
  const bool wdp_side = !mode.NoWDP && !mode.RadiusOnly;
  const bool proxy_side = !mode.WDPOnly && !mode.RadiusOnly;
  if (radius_side && InitRadius()) WaitForRadiusFirstPass();
  if (wdp_side) InitWDP();
  if (proxy_side) InitHttpProxy();
  if (wdp_side) InitWTLS();
  InitSSL();
  PrintStartSummary(mode, radius_side, wdp_side, proxy_side);

  // Each step waits for a console signal (taken here, never by another
  // thread) and then looks at StopFlag, which the statistics thread also sets.
  while (StopFlag.load() == 0) plat::TakeConsoleSignal(kMainLoopStepMs);
  ConsoleLine("stopping, this takes about %u s", StopEstimateSeconds(radius_side, wdp_side, proxy_side));

  if (proxy_side) StopHttpProxy();
  if (wdp_side) StopWDP();
  if (radius_side) StopRadius();
  if (wdp_side) StopWTLS();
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
  ConsoleLine("stopped");
  return 0;
}
