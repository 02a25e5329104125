// The WAP2 page without its widgets: the HTTP proxy, compression, tunnel,
// keep-alive and MM1 throttle settings loaded from TOLVA.INI into a struct,
// validated, and written back key by key on Apply (with the TCP/IP tuning
// file after EnableWTCPExtensions); and the MM1 live lines from a copy of the
// gateway's statistics words. GUI thread; no state of its own.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "panel/page_values.h"
#include "panel/stats_snapshot.h"
#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace panel {

inline constexpr char kMM1ProxySection[] = "MM1Proxy";
inline constexpr char kHttpProxyPortMessage[] = "Please specify a port number for the HTTP Proxy Server";
inline constexpr char kDefaultKeepAliveToClient[] = "300";
inline constexpr char kDefaultKeepAliveToServer[] = "90";
inline constexpr char kDefaultMM1SendTimeout[] = "120";

// What the page's controls hold: check boxes as flags, edits as their text.
struct Wap2Settings {
  bool proxy_enabled = false;     // "Enable WAP2 (HTTP) Proxy"
  std::string port;               // "HTTP Proxy Port:"
  bool compression = true;        // "Enable Compression"
  bool wml_compiler = true;       // "Enable WML/WMLScript Compiler"
  bool wtcp_extensions = true;    // "Enable WTCP Extensions"
  bool tunnel_non_standard = false;  // "Allow SSL/TLS Tunnel to non-standard ports"
  std::string keep_alive_client = kDefaultKeepAliveToClient;  // seconds
  std::string keep_alive_server = kDefaultKeepAliveToServer;  // seconds
  bool throttle = false;          // "Throttle MM1 (MMS) Send Transactions"
  std::string mm1_requests;       // "requests allowed per"
  std::string mm1_interval;       // "second(s) interval"
  std::string mm1_timeout;        // "second(s) max wait"
  bool mm1_reject = true;         // "Reject if max wait exceeded"
  bool operator==(const Wap2Settings&) const = default;
};

enum class Wap2Field { kPort };

// The settings as the page shows them at start.
Wap2Settings LoadWap2Settings(const plat::IniFile& ini);

// The refusal of Apply, or nullopt: with the proxy ticked the port must be a
// number from 1 to 65535 (warning, focus on the port edit).
std::optional<Refusal<Wap2Field>> ValidateWap2Settings(const Wap2Settings& s);

// The key writes of Apply in order (sections TOLVA and MM1Proxy).
std::vector<plat::IniChange> Wap2Writes(const Wap2Settings& s);

// Apply: validates (nothing written on a refusal, which is returned), writes
// the keys to the settings file in one replacement and then switches the
// TCP/IP tuning file at tcp_path. *ini_error (when given) receives the INI
// write's result (0 or an errno value); the tuning file is left alone when
// that write failed. With loaded (the settings as the page was filled) only
// the keys the operator changed are written, the tuning file only when
// "Enable WTCP Extensions" changed, and a page without changes is neither
// validated nor written.
std::optional<Refusal<Wap2Field>> ApplyWap2Settings(const SettingsFile& settings, const std::string& tcp_path,
                                                    const Wap2Settings& s, int* ini_error = nullptr,
                                                    const Wap2Settings* loaded = nullptr);

// The three MM1 lines under "MM1 Send Queue Depth:" and "Longest Delay in MM1
// Send Queue:".
struct Mm1Lines {
  std::string queue;
  std::string delay;
  std::string exceeded;
  bool operator==(const Mm1Lines&) const = default;
};
Mm1Lines FormatMm1Lines(const StatsWords& gateway);

}  // namespace panel
