// Settings of section TOLVA of TOLVA.INI shared by the whole gateway.
// The settings thread (ThreadLoadIniSettings) is the only regular writer: each
// pass parses the file once, builds a new GatewaySettings from the current one
// and publishes it with one atomic store, so a reader that takes a snapshot
// with Settings() sees the old or the new values, never a mix. Debug,
// ThreadDebug and MemoryDebug are mirrored into atomics for the per-line tests
// of the logs and the heap. No lock is held while settings are read.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/core/setting_notes.h"
#include "platform/ini_file.h"

struct GatewaySettings {
  uint32_t Debug = 0;
  uint32_t MemoryDebug = 0;
  uint32_t ThreadDebug = 0;
  uint64_t DebugMaxSize = 0;  // bytes; 0 = no limit
  std::string HTTPProxy;      // upstream proxy "host[:port]", 499 characters
  std::string UpstreamProxyAuthorization;  // "" or "Proxy-Authorization: Basic ..." (no CR LF)
  std::string IPAddress;      // 249 characters
  std::string MSISDNHeader;   // 249 characters
  uint32_t AllowHttpsWithoutWtls = 0;
  uint32_t UseHttp11 = 0;
  uint32_t IncludeMsisdnConnectOnly = 0;
  uint32_t MsisdnCookieHeaders = 0;
  // Address pattern lists: entries separated by NUL, ending with an empty entry.
  std::string IncludeMsisdnConnectOnlyGWIP = std::string(2, '\0');
  std::string IncludeMsisdnConnectOnlySourceIP = std::string(2, '\0');
  uint32_t SessionTimeout = 5;       // minutes
  uint32_t SARTimeout = 5;           // minutes
  uint32_t DefaultCharset = 0;       // Windows code page
  uint32_t DaysToKeepLogFile = 90;
  uint32_t WTPSarSegmentSize = 1400;
  uint8_t WTPSarWindowSize = 3;
  uint32_t WTPSarAckTimeoutResend = 8;  // seconds
  uint32_t WTPSarAckTimeout = 90;
  uint32_t WTPAckTimeoutResend = 5;
  uint32_t WTPAckTimeout = 90;
  uint8_t MethodMOR = 50;
  uint32_t AcceptAllMimeTypes = 0;
  uint32_t ResponseSizeLimits = 0;
  uint32_t LogTruncateUrlQuery = 1;
  uint32_t DisableCookiesToDevice = 0;
  uint32_t DisableConnectionLess = 0;
  uint32_t UseWMLForRedirect = 0;
  uint32_t UseWMLForRedirectOld = 0;
  uint32_t AssumeBrowserUtf8Support = 1;
  std::string DefaultHomePage;  // 499 characters
  uint32_t ConnectDelay = 0;    // milliseconds
  uint32_t EnableReports = 0;
  uint32_t EnableThreadPool = 0;
  uint32_t SupportURLAuth = 0;
  uint64_t MaxDownloadSize = 0;  // bytes; 0 = no limit
};

// The current snapshot (never null).
std::shared_ptr<const GatewaySettings> Settings();

// Replaces the snapshot and the mirrored debug flags.
void PublishSettings(const GatewaySettings& settings);

bool DebugOn();
// EnableThreadPool of the current snapshot, read without taking a snapshot.
bool ThreadPoolOn();
bool ThreadDebugOn();
bool MemoryDebugOn();

// Readers of single keys of section TOLVA, shared by every settings reader:
// the key's text cut to size - 1 characters ("" when missing or empty), and a
// yes/no key (def when missing or empty).
std::string IniText(const plat::IniFile& ini, const char* key, size_t size = 500);
uint32_t IniYesNo(const plat::IniFile& ini, const char* key, bool def);

// Path of TOLVA.INI in the program directory.
std::string GetIniPath();

// Reads every key of section TOLVA from ini into a copy of current (keys that
// keep their value when missing keep current's); upstream proxy keys are not
// read in a WDP-only instance. Numeric values taken other than as written
// are added to notes when it is not null.
GatewaySettings ReadGatewaySettings(const plat::IniFile& ini, const GatewaySettings& current, bool wdp_only,
                                    SettingNotes* notes = nullptr);

// Reads TOLVA.INI and publishes the result; reports a file that cannot be
// read, a file without section TOLVA and the notes of the reading (standard
// error, error log, debug log).
void LoadIniSettings();

// Starts ThreadLoadIniSettings and returns after 2,000 ms, so the first pass
// has read the file before the other subsystems start.
void InitIniSettings();

// The settings thread: re-reads TOLVA.INI whenever it changes (checked once a
// minute) until StopFlag is set.
void ThreadLoadIniSettings();

// Sleeps up to seconds x 1,000 ms, returning early once StopFlag is set;
// false when StopFlag is set.
bool SleepSecondsWhileRunning(uint32_t seconds);
