// Settings reader and settings thread. Runs on ThreadLoadIniSettings; readers
// on any thread take snapshots through Settings().
#include "gateway/core/settings.h"

#include "gateway/core/base64.h"
#include "gateway/core/charset.h"
#include "gateway/core/housekeeping.h"
#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/profile.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "gateway/core/url_rewrite_rules.h"
#include <cerrno>
#include <cstring>

#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/program_dir.h"
#include "platform/shared_slot.h"

namespace {

plat::SharedSlot<const GatewaySettings> current_settings{std::make_shared<const GatewaySettings>()};
// Raised after each new snapshot is stored: a thread whose copy carries an
// older number fetches the snapshot again.
std::atomic<uint64_t> settings_generation{1};
std::atomic<bool> debug_on{false};
std::atomic<bool> thread_debug_on{false};
std::atomic<bool> memory_debug_on{false};
std::atomic<bool> thread_pool_on{false};

constexpr const char* kSection = "TOLVA";
constexpr uint64_t kMegabyte = 1048576;
const bool kThreadPoolDefault = kProfile == Profile::P64;
const int64_t kMaxDownloadDefaultMb = kProfile == Profile::P64 ? 500 : 100;

std::string Raw(const plat::IniFile& ini, const char* key, size_t size = 500) { return IniText(ini, key, size); }

uint32_t YesNo(const plat::IniFile& ini, const char* key, bool def) { return IniYesNo(ini, key, def); }

constexpr int64_t kU32Max = 0xFFFFFFFFll;

std::string Used(uint64_t value, const char* unit = "") { return std::to_string(value) + unit; }

int64_t Number(const plat::IniFile& ini, const char* key, int64_t def) {
  std::string v = Raw(ini, key);
  return v.empty() ? def : plat::ParseIniInt(v);
}

// A number where 0 (and a missing or empty key) stands for the default.
uint32_t NumberOrDefault(const plat::IniFile& ini, const char* key, uint32_t def, SettingNotes* notes) {
  uint32_t v = static_cast<uint32_t>(Number(ini, key, 0));
  const uint32_t used = v == 0 ? def : v;
  CheckNumberSetting(notes, key, Raw(ini, key), 0, kU32Max, Used(used));
  return used;
}

// A number that keeps the current value when missing or empty, 0 giving def.
uint32_t NumberKeep(const plat::IniFile& ini, const char* key, uint32_t current, uint32_t def, SettingNotes* notes) {
  std::string v = Raw(ini, key);
  if (v.empty()) return current;
  uint32_t n = static_cast<uint32_t>(plat::ParseIniInt(v));
  const uint32_t used = n == 0 ? def : n;
  CheckNumberSetting(notes, key, v, 0, kU32Max, Used(used));
  return used;
}

uint8_t ByteKeep(const plat::IniFile& ini, const char* key, uint8_t current, uint8_t def, SettingNotes* notes) {
  std::string v = Raw(ini, key);
  if (v.empty()) return current;
  uint8_t n = static_cast<uint8_t>(plat::ParseIniInt(v) & 0xFF);
  const uint8_t used = n == 0 ? def : n;
  CheckNumberSetting(notes, key, v, 0, 255, Used(used));
  return used;
}

// Megabytes to bytes in 64 bits, so large values never wrap to "no limit".
uint64_t Megabytes(const plat::IniFile& ini, const char* key, int64_t def_mb, SettingNotes* notes) {
  const uint32_t mb = static_cast<uint32_t>(Number(ini, key, def_mb));
  CheckNumberSetting(notes, key, Raw(ini, key), 0, kU32Max, Used(mb, " MB"));
  return static_cast<uint64_t>(mb) * kMegabyte;
}

// "a, b;c" -> "a\0b\0c\0\0": separators become NUL and blanks after them go.
std::string PatternList(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ',' || c == ';') {
      out += '\0';
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
    } else {
      out += c;
    }
  }
  out += '\0';
  out += '\0';
  return out;
}

// "Proxy-Authorization: Basic " and base64 of "user:password" (cut to 499
// characters together), or "" when no user is set.
std::string ProxyAuthorization(const plat::IniFile& ini) {
  std::string user = Raw(ini, "HTTPProxyUser", 500);
  if (user.empty()) return {};
  std::string credentials = user + ":" + Raw(ini, "HTTPProxyPass", 500);
  if (credentials.size() > 499) credentials.resize(499);
  return "Proxy-Authorization: Basic " + Base64EncodeText(credentials);
}

bool HasSection(const plat::IniFile& ini, const char* name) {
  for (const std::string& section : ini.Sections())
    if (plat::EqualsNoCase(section, name)) return true;
  return false;
}

}  // namespace

std::string IniText(const plat::IniFile& ini, const char* key, size_t size) { return ini.Get(kSection, key, "", size); }

uint32_t IniYesNo(const plat::IniFile& ini, const char* key, bool def) {
  const std::string v = IniText(ini, key);
  return v.empty() ? (def ? 1 : 0) : static_cast<uint32_t>(IsYes(v.c_str()));
}

// Each thread keeps its own copy of the snapshot and looks only at the
// generation number while it is current, so that the many readers of a busy
// gateway do not queue on the slot's lock.
std::shared_ptr<const GatewaySettings> Settings() {
  // Set when the thread's copy is destroyed at its exit: a destructor that
  // runs after it and reads the settings takes them from the slot.
  thread_local bool copy_gone = false;
  struct Copy {
    uint64_t generation = 0;
    std::shared_ptr<const GatewaySettings> snapshot;
    ~Copy() { copy_gone = true; }
  };
  if (copy_gone) return current_settings.load();
  thread_local Copy copy;
  const uint64_t generation = settings_generation.load(std::memory_order_acquire);
  if (copy.generation != generation) {
    copy.snapshot = current_settings.load();
    copy.generation = generation;
  }
  return copy.snapshot;
}

void PublishSettings(const GatewaySettings& settings) {
  current_settings.store(std::make_shared<const GatewaySettings>(settings));
  settings_generation.fetch_add(1, std::memory_order_acq_rel);
  debug_on.store(settings.Debug != 0);
  thread_debug_on.store(settings.ThreadDebug != 0);
  memory_debug_on.store(settings.MemoryDebug != 0);
  thread_pool_on.store(settings.EnableThreadPool != 0);
}

bool DebugOn() { return debug_on.load(std::memory_order_relaxed); }
bool ThreadPoolOn() { return thread_pool_on.load(std::memory_order_relaxed); }
bool ThreadDebugOn() { return thread_debug_on.load(std::memory_order_relaxed); }
bool MemoryDebugOn() { return memory_debug_on.load(std::memory_order_relaxed); }

std::string GetIniPath() { return plat::ProgramDir() + "TOLVA.INI"; }

GatewaySettings ReadGatewaySettings(const plat::IniFile& ini, const GatewaySettings& current, bool wdp_only,
                                    SettingNotes* notes) {
  GatewaySettings s = current;
  s.Debug = YesNo(ini, "Debug", false);
  s.MemoryDebug = YesNo(ini, "MemoryDebug", false);
  s.ThreadDebug = YesNo(ini, "ThreadDebug", s.Debug != 0);
  s.DebugMaxSize = Megabytes(ini, "DebugMaxSize", 512, notes);
  if (!wdp_only) {
    s.HTTPProxy = Raw(ini, "HTTPProxy", 500);
    s.UpstreamProxyAuthorization = ProxyAuthorization(ini);
  }
  s.IPAddress = Raw(ini, "IPAddress", 250);
  s.MSISDNHeader = Raw(ini, "MSISDNHeader", 250);
  s.AllowHttpsWithoutWtls = YesNo(ini, "AllowHttpsWithoutWtls", false);
  s.UseHttp11 = YesNo(ini, "UseHttp11", false);
  s.IncludeMsisdnConnectOnly = YesNo(ini, "IncludeMsisdnConnectOnly", false);
  s.MsisdnCookieHeaders = YesNo(ini, "MsisdnCookieHeaders", false);
  s.IncludeMsisdnConnectOnlyGWIP = PatternList(Raw(ini, "IncludeMsisdnConnectOnlyGWIP", 1000));
  s.IncludeMsisdnConnectOnlySourceIP = PatternList(Raw(ini, "IncludeMsisdnConnectOnlySourceIP", 1000));
  s.SessionTimeout = NumberOrDefault(ini, "SessionTimeout", 5, notes);
  s.SARTimeout = NumberOrDefault(ini, "SARTimeout", 3, notes);
  std::string charset = Raw(ini, "DefaultCharset", 250);
  s.DefaultCharset = CharsetToCodePage(charset.empty() ? "iso-8859-1" : charset.c_str());
  s.DaysToKeepLogFile = NumberOrDefault(ini, "DaysToKeepLogFile", 90, notes);
  s.WTPSarSegmentSize = NumberKeep(ini, "WTPSarSegmentSize", current.WTPSarSegmentSize, 1400, notes);
  s.WTPSarWindowSize = ByteKeep(ini, "WTPSarWindowSize", current.WTPSarWindowSize, 3, notes);
  s.WTPSarAckTimeoutResend = NumberKeep(ini, "WTPSarAckTimeoutResend", current.WTPSarAckTimeoutResend, 8, notes);
  s.WTPSarAckTimeout = NumberKeep(ini, "WTPSarAckTimeout", current.WTPSarAckTimeout, 90, notes);
  s.WTPAckTimeoutResend = NumberKeep(ini, "WTPAckTimeoutResend", current.WTPAckTimeoutResend, 5, notes);
  s.WTPAckTimeout = NumberKeep(ini, "WTPAckTimeout", current.WTPAckTimeout, 90, notes);
  s.MethodMOR = ByteKeep(ini, "MethodMOR", current.MethodMOR, 50, notes);
  s.AcceptAllMimeTypes = YesNo(ini, "AcceptAllMimeTypes", true);
  s.ResponseSizeLimits = YesNo(ini, "ResponseSizeLimits", false);
  s.LogTruncateUrlQuery = YesNo(ini, "LogTruncateUrlQuery", true);
  s.DisableCookiesToDevice = YesNo(ini, "DisableCookiesToDevice", false);
  s.DisableConnectionLess = YesNo(ini, "DisableConnectionLess", false);
  s.UseWMLForRedirect = YesNo(ini, "UseWMLForRedirect", false);
  s.UseWMLForRedirectOld = YesNo(ini, "UseWMLForRedirectOld", false);
  s.AssumeBrowserUtf8Support = YesNo(ini, "AssumeBrowserUtf8Support", true);
  s.DefaultHomePage = Raw(ini, "DefaultHomePage", 500);
  s.ConnectDelay = static_cast<uint32_t>(Number(ini, "ConnectDelay", 0));
  CheckNumberSetting(notes, "ConnectDelay", Raw(ini, "ConnectDelay"), 0, kU32Max, Used(s.ConnectDelay, " ms"));
  s.EnableReports = YesNo(ini, "EnableReports", false);
  s.EnableThreadPool = YesNo(ini, "EnableThreadPool", kThreadPoolDefault);
  s.SupportURLAuth = YesNo(ini, "SupportURLAuth", false);
  s.MaxDownloadSize = Megabytes(ini, "MaxDownloadSize", kMaxDownloadDefaultMb, notes);
  return s;
}

void LoadIniSettings() {
  plat::IniFile ini;
  const std::string path = GetIniPath();
  if (!ini.Load(path)) {
    const int error = errno;
    ConsoleError("cannot read the settings file %s: %s; the settings in force stay", path.c_str(), strerror(error));
    WriteErrorLog(nullptr, "", "ERROR", "TOLVA.INI", "", "The settings file cannot be read");
    return;
  }
  if (!HasSection(ini, kSection))
    ConsoleError("the settings file %s has no section [TOLVA]: every setting takes its default", path.c_str());
  SettingNotes notes;
  PublishSettings(ReadGatewaySettings(ini, *Settings(), ProcessMode().WDPOnly != 0, &notes));
  ReportSettingNotes(notes);
}

bool SleepSecondsWhileRunning(uint32_t seconds) {
  for (uint32_t i = 0; i < seconds; ++i) {
    if (StopFlag.load()) return false;
    plat::SleepMs(1000);
  }
  return StopFlag.load() == 0;
}

void ThreadLoadIniSettings() {
  plat::FileStamp ini_stamp;
  int cleaned_day = 0;  // day of the month of the last clean-up; 0 = none yet
  bool reported_missing = false;
  while (!StopFlag.load()) {
    // The stamp is taken before reading, so a save during the read shows as a
    // change at the next pass and is read again.
    plat::FileStamp now = plat::GetFileStamp(GetIniPath());
    // A missing file is told once each time it goes missing (and at start).
    if (!now.exists && !reported_missing)
      ConsoleError("no settings file %s: every setting keeps its built-in value until it is created",
                   GetIniPath().c_str());
    reported_missing = !now.exists;
    if (now.exists && !(now == ini_stamp)) {
      ini_stamp = now;
      LoadIniSettings();
    }
    const plat::LocalTime today = plat::LocalNow();
    if (today.day != cleaned_day) {
      cleaned_day = today.day;
      DeleteTmpFiles();
      DeleteOldLogFiles();
    }
    RefreshUrlRewriteRules();
    if (StopFlag.load()) break;
    SleepSecondsWhileRunning(60);
  }
}

void InitIniSettings() {
  StartRegisteredThread("ThreadLoadIniSettings", ThreadLoadIniSettings);
  plat::SleepMs(2000);
}
