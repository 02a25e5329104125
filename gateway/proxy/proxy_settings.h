// Settings of the HTTP proxy and ICAP server, kept current by the proxy
// settings thread ThreadHttpLoadIniSettings: once a second it re-reads its
// keys of TOLVA.INI when the file changed (or a configured listener is
// closed), (re)opens the listeners, reloads the User-Agent list files and lets
// the server keep-alive pool drop expired connections. The settings are one
// snapshot published with an atomic store, so a connection thread sees the old
// or the new values, never a mix; the thread is their only writer. The MM1
// values go to the throttle's own settings (mm1_throttle.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/core/mm1_throttle.h"
#include "gateway/core/setting_notes.h"
#include "platform/ini_file.h"

struct ProxySettings {
  uint32_t EnableCompression = 1;
  uint32_t WMLCompression = 1;
  uint32_t TunnelNonStandardPorts = 0;
  uint32_t TunnelSmtpPort = 0;
  uint32_t DeChunkPost = 1;
  uint32_t DigestAuthentication = 0;
  // Address patterns separated by NUL, ended by an empty entry; "No" matches
  // no address, an empty list names no client.
  std::string MSISDNQueryIPAddressList = std::string("No\0\0", 4);
  uint32_t KeepAliveToServer = 90;  // seconds
  uint32_t KeepAliveToClient = 300;  // seconds
  uint32_t KeepAliveQMax = 100;
};

// The three listeners and their port keys.
enum ProxyListener : int { kHttpListener = 0, kHttpListener2 = 1, kIcapListener = 2, kProxyListenerCount = 3 };

// Characters of a key's value read at most (a 2,048-byte buffer).
inline constexpr size_t kProxyKeySize = 2048;
// Characters of MSISDNQueryIPAddressList kept.
inline constexpr size_t kMSISDNQueryListMax = 249;
// Pause after a listener failed to open, and between two passes, ms.
inline constexpr uint32_t kListenerRetryPauseMs = 30000;
inline constexpr uint32_t kProxySettingsPassMs = 1000;
// Interval of the keep-alive pool sweep, ms.
inline constexpr uint32_t kKeepAliveSweepMs = 15000;

// The current snapshot (never null).
std::shared_ptr<const ProxySettings> ProxySettingsNow();

// Replaces the snapshot (the settings thread; tests).
void PublishProxySettings(const ProxySettings& settings);

// True once the settings thread's first pass has tried every configured
// listener, or has begun the pause after one that failed (start summary).
bool ProxyStartPassDone();

// Reads the proxy keys of section TOLVA from ini. Numeric values taken other
// than as written are added to notes (when not null).
ProxySettings ReadProxySettings(const plat::IniFile& ini, SettingNotes* notes = nullptr);

// Reads section MM1Proxy of ini into the MM1 throttle's settings (notes as above).
MM1Settings ReadMM1ProxySettings(const plat::IniFile& ini, SettingNotes* notes = nullptr);

// The port a listener key names (as ConfiguredPort reads it), with a note
// when the value is not wholly a port number.
uint16_t ConfiguredPortNoted(const char* key, const std::string& value, SettingNotes* notes);

// "a, b;c" -> "a\0b\0c\0\0": cut at ',' and ';', every blank removed.
std::string MSISDNQueryPatternList(const std::string& text);

// The configured port of a key's value: the number it begins with, 0 when
// the value is empty, not a number or above 65,535.
uint16_t ConfiguredPort(const std::string& value);

// The settings thread (started by InitHttpProxy).
void ThreadHttpLoadIniSettings();
