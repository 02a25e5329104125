// The proxy settings thread ThreadHttpLoadIniSettings and the readers of its
// keys. The thread is the only writer of the proxy settings snapshot, the MM1
// throttle values and the listener slots (besides StopHttpProxy); it takes no
// lock of its own (the User-Agent lists and the keep-alive pool take theirs).
#include "gateway/proxy/proxy_settings.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

#include "gateway/core/logs.h"
#include "gateway/core/mm1_throttle.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/proxy/keepalive_pool.h"
#include "gateway/proxy/listeners.h"
#include "gateway/proxy/memory_return.h"
#include "gateway/proxy/user_agent_lists.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/shared_slot.h"

namespace {

constexpr const char* kSection = "TOLVA";
constexpr const char* kMM1Section = "MM1Proxy";
constexpr uint32_t kSleepStepMs = 100;
constexpr uint16_t kSweepPort = 59999;
constexpr size_t kIPAddressSize = 250;

plat::SharedSlot<const ProxySettings> current{std::make_shared<const ProxySettings>()};

constexpr const char* kPortKeys[kProxyListenerCount] = {"HttpProxyPort", "HttpProxyPort2", "ICAPServerPort"};
constexpr const char* kListenerNames[kProxyListenerCount] = {"HTTP proxy", "HTTP proxy", "ICAP server"};

// Set once the first pass has tried every configured listener (or begun the
// pause after a failed one).
std::atomic<bool> start_pass_done{false};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at the start of text (digits only), saturating at
// UINT32_MAX; *digits tells whether there was one.
uint32_t LeadingNumber(const char* text, bool* digits) {
  uint64_t value = 0;
  const char* p = text;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) value = UINT32_MAX;
  }
  if (digits) *digits = p != text;
  return static_cast<uint32_t>(value);
}

std::string Value(const plat::IniFile& ini, const char* section, const char* key, const char* def) {
  return ini.Get(section, key, def, kProxyKeySize);
}

uint32_t YesNo(const plat::IniFile& ini, const char* section, const char* key, const char* def) {
  return static_cast<uint32_t>(IsYes(Value(ini, section, key, def).c_str()));
}

// A count or number of seconds: the number the value begins with (0
// included); a value that does not begin with a digit counts as absent.
uint32_t NumberOrDefault(const plat::IniFile& ini, const char* key, uint32_t def, SettingNotes* notes) {
  const std::string v = Value(ini, kSection, key, "");
  bool digits = false;
  const uint32_t n = LeadingNumber(v.c_str(), &digits);
  const uint32_t used = digits ? n : def;
  CheckNumberSetting(notes, key, v, 0, UINT32_MAX, digits ? std::to_string(used) : std::to_string(used) + " (default)");
  return used;
}

// "<requests>", "<requests>/<seconds>", blanks allowed around the slash.
bool IsRequestLimit(const std::string& v) {
  size_t i = 0;
  while (i < v.size() && IsDigit(v[i])) ++i;
  if (i == 0) return false;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i == v.size()) return true;
  if (v[i++] != '/') return false;  // a blank after the slash ends the seconds
  const size_t digits = i;
  while (i < v.size() && IsDigit(v[i])) ++i;
  return i > digits && i == v.size();
}

// Sleeps ms in short steps; false once StopFlag is set.
bool SleepWhileRunning(uint32_t ms) {
  const uint32_t start = plat::TickMs();
  while (StopFlag.load() == 0) {
    const uint32_t spent = plat::TickMs() - start;
    if (spent >= ms) return true;
    plat::SleepMs(ms - spent < kSleepStepMs ? ms - spent : kSleepStepMs);
  }
  return false;
}

}  // namespace

std::shared_ptr<const ProxySettings> ProxySettingsNow() { return current.load(); }

bool ProxyStartPassDone() { return start_pass_done.load(); }

void PublishProxySettings(const ProxySettings& settings) {
  current.store(std::make_shared<const ProxySettings>(settings));
}

std::string MSISDNQueryPatternList(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == ';') {
      out += '\0';
    } else if (c != ' ' && c != '\t') {
      out += c;
    }
  }
  out += '\0';
  out += '\0';
  return out;
}

uint16_t ConfiguredPort(const std::string& value) {
  bool digits = false;
  const uint32_t n = LeadingNumber(value.c_str(), &digits);
  return digits && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

uint16_t ConfiguredPortNoted(const char* key, const std::string& value, SettingNotes* notes) {
  const uint16_t port = ConfiguredPort(value);
  CheckNumberSetting(notes, key, value, 0, 65535, port != 0 ? std::to_string(port) : std::string("none"));
  return port;
}

ProxySettings ReadProxySettings(const plat::IniFile& ini, SettingNotes* notes) {
  ProxySettings s;
  s.EnableCompression = YesNo(ini, kSection, "EnableCompression", "Yes");
  s.WMLCompression = YesNo(ini, kSection, "WMLCompression", "Yes");
  s.TunnelNonStandardPorts = YesNo(ini, kSection, "TunnelNonStandardPorts", "");
  s.TunnelSmtpPort = YesNo(ini, kSection, "TunnelSmtpPort", "");
  s.DeChunkPost = YesNo(ini, kSection, "DeChunkPost", "Yes");
  s.DigestAuthentication = YesNo(ini, kSection, "DigestAuthentication", "No");
  std::string list = Value(ini, kSection, "MSISDNQueryIPAddressList", "No");
  if (list.size() > kMSISDNQueryListMax) list.resize(kMSISDNQueryListMax);
  s.MSISDNQueryIPAddressList = MSISDNQueryPatternList(list);
  s.KeepAliveToServer = NumberOrDefault(ini, "KeepAliveToServer", 90, notes);
  s.KeepAliveToClient = NumberOrDefault(ini, "KeepAliveToClient", 300, notes);
  s.KeepAliveQMax = NumberOrDefault(ini, "KeepAliveQMax", 100, notes);
  return s;
}

MM1Settings ReadMM1ProxySettings(const plat::IniFile& ini, SettingNotes* notes) {
  MM1Settings m;
  const std::string limit = Value(ini, kMM1Section, "MM1SendReqLimit", "");
  m.MM1SubmitInterval = MM1IntervalFromLimit(limit);
  if (notes && !limit.empty() && !IsRequestLimit(limit)) {
    notes->push_back(SettingNote{kMM1Section, "MM1SendReqLimit", limit, "is not <requests>/<seconds>",
                                 m.MM1SubmitInterval == 0 ? std::string("no limit")
                                                          : "one request every " +
                                                                std::to_string(m.MM1SubmitInterval) + " ms"});
  }
  const std::string timeout = Value(ini, kMM1Section, "MM1SendTimeout", "");
  m.MM1SubmitTimeout = MM1TimeoutFromSetting(timeout);
  CheckNumberSetting(notes, "MM1SendTimeout", timeout, 0, UINT32_MAX / 1000,
                     std::to_string(m.MM1SubmitTimeout / 1000) + " s", kMM1Section);
  m.MM1SendTimeoutReject = YesNo(ini, kMM1Section, "MM1SendTimeoutReject", "Yes");
  return m;
}

void ThreadHttpLoadIniSettings() {
  plat::FileStamp loaded_stamp;  // none at start, so the first pass reloads
  uint16_t configured[kProxyListenerCount] = {0, 0, 0};
  uint16_t last_opened[kProxyListenerCount] = {0, 0, 0};
  // The port whose failure the console has been told of (0: none), so a port
  // that stays taken is named once, not at every retry.
  uint16_t failure_told[kProxyListenerCount] = {0, 0, 0};
  bool swept = false;
  uint32_t last_sweep = 0;
  while (StopFlag.load() == 0) {
    bool listener_down = false;
    for (int i = 0; i < kProxyListenerCount; ++i)
      if (configured[i] != 0 && !ProxyListenerOpen(static_cast<ProxyListener>(i))) listener_down = true;
    const plat::FileStamp stamp = plat::GetFileStamp(GetIniPath());
    if (stamp.exists && (!(stamp == loaded_stamp) || listener_down)) {
      // A retry of a closed listener reads the same file again: its notes
      // were reported when it changed.
      const bool file_changed = !(stamp == loaded_stamp);
      loaded_stamp = stamp;
      plat::IniFile ini;
      ini.Load(GetIniPath());
      SettingNotes notes;
      PublishProxySettings(ReadProxySettings(ini, &notes));
      SetMM1Settings(ReadMM1ProxySettings(ini, &notes));
      for (int i = 0; i < kProxyListenerCount; ++i)
        configured[i] = ConfiguredPortNoted(kPortKeys[i], Value(ini, kSection, kPortKeys[i], ""), &notes);
      if (file_changed) ReportSettingNotes(notes);
      for (int i = 0; i < kProxyListenerCount && StopFlag.load() == 0; ++i) {
        const ProxyListener listener = static_cast<ProxyListener>(i);
        // A port of 0 (or no number) opens nothing; a listener that is closed
        // while its port is configured is opened again, also on the same port.
        if (configured[i] == 0) continue;
        if (configured[i] == last_opened[i] && ProxyListenerOpen(listener)) continue;
        const std::string address = ini.Get(kSection, "IPAddress", "", kIPAddressSize);
        uint16_t bound = 0;
        if (OpenProxyListener(listener, configured[i], address, &bound)) {
          last_opened[i] = configured[i];
          failure_told[i] = 0;
          if (ConsoleStarted()) ConsoleLine("Listening on TCP %u (%s, %s)", bound, kListenerNames[i], kPortKeys[i]);
          continue;
        }
        if (failure_told[i] != configured[i]) {
          failure_told[i] = configured[i];
          ConsoleError("%s: cannot listen on TCP port %u (%s=%u%s%s): %s; trying again every %u s",
                       kListenerNames[i], configured[i], kPortKeys[i], configured[i],
                       address.empty() ? "" : ", IPAddress=", address.c_str(),
                       strerror(ProxyListenerError(listener)), kListenerRetryPauseMs / 1000);
        }
        start_pass_done.store(true);
        SleepWhileRunning(kListenerRetryPauseMs);
      }
    }
    start_pass_done.store(true);
    RefreshUserAgentLists();
    if (!swept || plat::TickMs() - last_sweep >= kKeepAliveSweepMs) {
      swept = true;
      last_sweep = plat::TickMs();
      // A host that no pooled entry has: the lookup walks the whole pool and
      // closes every expired entry on its way.
      const int sock = GetHttpKeepAlive("", kSweepPort);
      if (sock >= 0) close(sock);
    }
    ReturnMemoryOfEndedConnections();
    SleepWhileRunning(kProxySettingsPassMs);
  }
  for (int i = 0; i < kProxyListenerCount; ++i) CloseProxyListenerSocket(static_cast<ProxyListener>(i));
}
