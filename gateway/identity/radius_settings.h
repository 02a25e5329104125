// Values of the RADIUS keys of section TOLVA. The RADIUS settings thread is
// the only writer: each reading builds a new RadiusSettings and publishes it
// with one atomic store, so a reader taking a snapshot with
// GetRadiusSettings() sees the old or the new values, never a mix. The
// numbered lists (identity hosts, forward targets) live with their own locks
// elsewhere. Until the first reading every value is empty or off, except
// RadiusSecretValidate and RadiusEnableLog.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/core/setting_notes.h"
#include "platform/ini_file.h"

inline constexpr size_t kRadiusSecretMax = 149;       // characters
inline constexpr size_t kRadiusFakeMSISDNMax = 149;   // characters
inline constexpr size_t kRadiusQueryServerMax = 49;   // characters
inline constexpr size_t kHHECallbackURLMax = 499;     // characters
inline constexpr uint16_t kRadiusDefaultAcctPort = 1813;
// RadiusIPAllocTimeout is given in minutes and kept in seconds, at most this.
inline constexpr uint32_t kRadiusIPAllocTimeoutMaxSeconds = 0xFFFFFFFFu;

struct RadiusSettings {
  std::string RadiusSecret;
  std::string RadiusFakeMSISDN;
  uint32_t RadiusSecretValidate = 1;
  uint32_t RadiusRequireCLI = 0;
  uint32_t RadiusUseNasPort = 0;
  uint32_t RadiusAllowUserNameAsMSISDN = 0;
  uint32_t RadiusIPAllocTimeout = 0;  // seconds; 0 = off
  uint32_t RadiusEnableLog = 1;
  std::string VekWAPRadiusPrimary;
  std::string VekWAPRadiusSecondary;
  uint32_t IncludeMSISDN = 0;
  std::string HHECallbackURL;
  uint32_t HHECallbackKeepAlive = 0;
  uint32_t EnableRadius = 0;
  uint16_t RadiusAccountingPort = 0;  // as last read; 0 until EnableRadius is read on
  uint16_t RadiusServerPort = 0;      // 0 = no authentication socket
};

// The current snapshot (never null).
std::shared_ptr<const RadiusSettings> GetRadiusSettings();

// Replaces the snapshot (the settings thread; tests).
void PublishRadiusSettings(const RadiusSettings& settings);

// Reads the RADIUS keys of section TOLVA from one parse of TOLVA.INI into a
// copy of current, in the order of the settings table. RadiusAccountingPort
// and RadiusServerPort are read only while EnableRadius is on (else they keep
// current's values); a port outside 1 to 65535 counts as 0 (accounting: 1813;
// authentication: no socket). Publishes nothing and opens nothing.
// Numeric values taken other than as written are added to notes (when not null).
RadiusSettings ReadRadiusSettings(const plat::IniFile& ini, const RadiusSettings& current,
                                  SettingNotes* notes = nullptr);
