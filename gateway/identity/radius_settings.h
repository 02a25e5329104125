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

inline constexpr size_t kRadiusSecretMax = 149;       // characters
inline constexpr size_t kRadiusFakeMSISDNMax = 149;   // characters
inline constexpr size_t kRadiusQueryServerMax = 49;   // characters
inline constexpr size_t kHHECallbackURLMax = 499;     // characters
inline constexpr uint16_t kRadiusDefaultAcctPort = 1813;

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
