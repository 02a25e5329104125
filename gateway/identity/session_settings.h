// Values of the session keys of section TOLVA: the cookie switches, the age of
// unused cookie files and the allowed-address list. The session settings
// thread is the only writer: each reading builds a new SessionSettings and
// publishes it with one atomic store, so a reader taking a snapshot with
// GetSessionSettings() sees the old or the new values, never a mix. Until the
// first reading the cookie store is off and the list is empty. No locks of
// their own; the parser of the allowed-address text writes debug lines only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/setting_notes.h"
#include "gateway/identity/client_sessions.h"
#include "platform/ini_file.h"

inline constexpr size_t kSessionValueBuffer = 2048;        // bytes of each value read
inline constexpr uint32_t kDefaultDaysToKeepUnusedCookies = 90;
inline constexpr size_t kAllowedIPTokenMax = 149;           // characters of an address or mask token

struct SessionSettings {
  uint32_t EnableCookies = 0;               // default Yes once read
  uint32_t PersistentCookiesAsSession = 0;  // every cookie a session cookie, no cookie files
  uint32_t DaysToKeepUnusedCookies = kDefaultDaysToKeepUnusedCookies;
  uint32_t RestrictByIPAddress = 0;
  std::string AllowedIPAddress;  // the text in force: "" while RestrictByIPAddress is off
};

// The current snapshot (never null).
std::shared_ptr<const SessionSettings> GetSessionSettings();

// Replaces the snapshot (the session settings thread; tests).
void PublishSessionSettings(const SessionSettings& settings);

// Reads the session keys of section TOLVA from one parse of TOLVA.INI:
// EnableCookies (Yes), PersistentCookiesAsSession (No), DaysToKeepUnusedCookies
// (90; also for 0, a negative value or no number), RestrictByIPAddress (No)
// and, only while that is Yes, AllowedIPAddress. Publishes nothing.
// Numeric values taken other than as written are added to notes (when not null).
SessionSettings ReadSessionSettings(const plat::IniFile& ini, SettingNotes* notes = nullptr);

// The allowed-address list of an AllowedIPAddress text: pairs of address and
// mask in dotted form separated by blanks (any character up to 32), pairs
// separated by ',' or ';'. A pair whose tokens do not both begin with a digit
// is passed over; an address that is not a strict dotted address gives the
// debug line "Error parsing allowed IP Address Table Entry -- ..." and no
// entry; a mask that is not one counts as 255.255.255.255. Each entry gives
// "Allowed IP Address Table Entry -- ..." and goes before the earlier ones.
std::vector<AllowedIPAddressEntry> ParseAllowedIPAddressTable(const std::string& text);
