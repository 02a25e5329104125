// Load, validation, key writes and MM1 live lines of the WAP2 page.
#include "panel/wap2_settings.h"

#include <cstdio>

#include "panel/tcp_dropin.h"

namespace panel {
namespace {

std::string KeepAliveShown(const std::string& value, const char* def) {
  // A value starting with a digit is reduced to its leading number; empty or non-numeric text
  // shows the default instead.
  return StartsWithDigit(value) ? std::to_string(LeadingNumber(value)) : def;
}

// Empty or non-numeric text becomes "1", so the limit always has two numbers.
std::string OrOne(const std::string& text) { return StartsWithDigit(text) ? text : "1"; }

std::string Seconds(uint32_t ms) {
  char text[32];
  // %03u pads the milliseconds: 1234 ms gives "1.234" and 5 ms gives "0.005".
  std::snprintf(text, sizeof text, "%u.%03u", ms / 1000, ms % 1000);
  return text;
}

}  // namespace

Wap2Settings LoadWap2Settings(const plat::IniFile& ini) {
  Wap2Settings s;
  s.port = ReadKey(ini, "HTTPProxyPort");
  // The proxy counts as enabled exactly when HTTPProxyPort has text; the port is not checked here.
  s.proxy_enabled = !s.port.empty();
  // These three keys default to "Yes", so a missing key shows its box ticked.
  s.compression = IsYesText(ReadKey(ini, "EnableCompression", "Yes"));
  s.wml_compiler = IsYesText(ReadKey(ini, "WMLCompression", "Yes"));
  s.wtcp_extensions = IsYesText(ReadKey(ini, "EnableWTCPExtensions", "Yes"));
  s.tunnel_non_standard = IsYesText(ReadKey(ini, "TunnelNonStandardPorts"));
  s.keep_alive_client = KeepAliveShown(ReadKey(ini, "KeepAliveToClient"), kDefaultKeepAliveToClient);
  s.keep_alive_server = KeepAliveShown(ReadKey(ini, "KeepAliveToServer"), kDefaultKeepAliveToServer);

  const std::string limit = ReadKey(ini, "MM1SendReqLimit", "", kMM1ProxySection);
  // The MM1 fields are filled only when MM1SendReqLimit starts with a digit; otherwise they keep
  // their empty defaults.
  s.throttle = StartsWithDigit(limit);
  if (s.throttle) {
    const size_t slash = limit.find('/');
    s.mm1_requests = limit.substr(0, slash);
    // "5/2" gives requests "5" and interval "2"; "5" has no slash, so substr(0, npos) keeps all of
    // it and the interval becomes "1".
    s.mm1_interval = OrOne(slash == std::string::npos ? "" : limit.substr(slash + 1));
    const std::string timeout = ReadKey(ini, "MM1SendTimeout", "", kMM1ProxySection);
    s.mm1_timeout = StartsWithDigit(timeout) ? timeout : kDefaultMM1SendTimeout;
  }
  // Read whether or not throttling is on, so the box keeps the file's value.
  s.mm1_reject = IsYesText(ReadKey(ini, "MM1SendTimeoutReject", "Yes", kMM1ProxySection));
  return s;
}

std::optional<Refusal<Wap2Field>> ValidateWap2Settings(const Wap2Settings& s) {
  // An unticked proxy passes whatever the port edit holds, since its key is then deleted.
  if (s.proxy_enabled && !IsPortField(s.port))
    return Refusal<Wap2Field>{kHttpProxyPortMessage, MessageIcon::kWarning, Wap2Field::kPort};
  return std::nullopt;
}

std::vector<plat::IniChange> Wap2Writes(const Wap2Settings& s) {
  using std::nullopt;
  std::vector<plat::IniChange> w;
  auto tolva = [&](const char* key, std::optional<std::string> value) { w.push_back({kTolvaSection, key, value}); };
  auto mm1 = [&](const char* key, std::optional<std::string> value) { w.push_back({kMM1ProxySection, key, value}); };

  if (s.proxy_enabled) {
    // The port is written as FieldNumber's parsed value rather than the typed text.
    tolva("HTTPProxyPort", std::to_string(FieldNumber(s.port).value_or(0)));
  } else {
    tolva("HTTPProxyPort", nullopt);
  }
  tolva("EnableCompression", YesNo(s.compression));
  tolva("WMLCompression", YesNo(s.wml_compiler));
  tolva("EnableWTCPExtensions", YesNo(s.wtcp_extensions));
  tolva("TunnelNonStandardPorts", YesNo(s.tunnel_non_standard));
  // Keep-alive text is normalised as on load, so invalid text writes the default back.
  tolva("KeepAliveToClient", StartsWithDigit(s.keep_alive_client) ? std::to_string(LeadingNumber(s.keep_alive_client))
                                                                   : kDefaultKeepAliveToClient);
  tolva("KeepAliveToServer", StartsWithDigit(s.keep_alive_server) ? std::to_string(LeadingNumber(s.keep_alive_server))
                                                                   : kDefaultKeepAliveToServer);
  // With throttling off all three MM1 keys are deleted, not just the limit.
  if (s.throttle) {
    // Empty requests with interval "3" gives "1/3".
    mm1("MM1SendReqLimit", OrOne(s.mm1_requests) + "/" + OrOne(s.mm1_interval));
    mm1("MM1SendTimeout", s.mm1_timeout);
    mm1("MM1SendTimeoutReject", YesNo(s.mm1_reject));
  } else {
    mm1("MM1SendReqLimit", nullopt);
    mm1("MM1SendTimeout", nullopt);
    mm1("MM1SendTimeoutReject", nullopt);
  }
  return w;
}

std::optional<Refusal<Wap2Field>> ApplyWap2Settings(const SettingsFile& settings, const std::string& tcp_path,
                                                    const Wap2Settings& s, int* ini_error, const Wap2Settings* loaded) {
  if (ini_error) *ini_error = 0;
  std::vector<plat::IniChange> writes = Wap2Writes(s);
  // Without loaded the WTCP box counts as changed, so the tuning file is always switched.
  const bool wtcp_changed = loaded == nullptr || loaded->wtcp_extensions != s.wtcp_extensions;
  if (loaded) writes = ChangedWrites(writes, Wap2Writes(*loaded));
  // Nothing changed means nothing is validated, so an untouched invalid port does not block Apply.
  if (writes.empty() && !wtcp_changed) return std::nullopt;
  if (auto refusal = ValidateWap2Settings(s)) return refusal;
  const int err = settings.WriteAll(writes);
  if (ini_error) *ini_error = err;
  // A failed INI write leaves the tuning file alone and is reported only through *ini_error.
  if (err != 0) return std::nullopt;
  // The tuning file lies outside the program directory: it is written only
  // when the operator switched the box. It stands for registry values that a
  // key that cannot be opened leaves alone: its failures are passed over.
  if (wtcp_changed) ApplyWtcpExtensions(tcp_path, s.wtcp_extensions);
  return std::nullopt;
}

Mm1Lines FormatMm1Lines(const StatsWords& w) {
  Mm1Lines lines;
  lines.queue = std::to_string(w[kMM1QueueDepth]) + " current";
  // Zero counters are left out: depth 3, max today 7 and max 0 give "3 current, 7 max today".
  if (w[kMM1QueueMaxToday] != 0) lines.queue += ", " + std::to_string(w[kMM1QueueMaxToday]) + " max today";
  if (w[kMM1QueueMax] != 0) lines.queue += ", " + std::to_string(w[kMM1QueueMax]) + " max since last restart";

  lines.delay = Seconds(w[kMM1MaxDelayToday]) + " seconds today";
  // The since-restart delay is added only when it exceeds today's longest delay.
  if (w[kMM1MaxDelayToday] < w[kMM1MaxDelay])
    lines.delay += ", " + Seconds(w[kMM1MaxDelay]) + " seconds since last restart";

  // With today's count at 0 only the since-restart count is shown; with both at 0 the line stays
  // empty.
  if (w[kMM1WaitExceededToday] != 0) {
    lines.exceeded = std::to_string(w[kMM1WaitExceededToday]) + " requests exceeded max wait today";
    if (w[kMM1WaitExceeded] != w[kMM1WaitExceededToday])
      lines.exceeded += ", " + std::to_string(w[kMM1WaitExceeded]) + " since last restart";
  } else if (w[kMM1WaitExceeded] != 0) {
    lines.exceeded = std::to_string(w[kMM1WaitExceeded]) + " requests exceeded max wait since last restart";
  }
  return lines;
}

}  // namespace panel
