// Process-wide state set by the program entry: the process mode flags (written
// once before any other thread exists, read-only afterwards), the names that
// carry the instance's mode letter, and StopFlag (0 while running, set to 1
// once by the console handler, the statistics thread or the stop sequence;
// every thread loop polls it, and no log is opened again once it is set).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct ProcessModeFlags {
  uint32_t WDPOnly = 0;     // WAP only: no RADIUS side, no HTTP proxy
  uint32_t WTLSOnly = 0;    // WDP-only restricted to the WTLS ports
  uint32_t NoWDP = 0;       // no WAP ports
  uint32_t RadiusOnly = 0;  // RADIUS only
  uint32_t NoRadius = 0;    // RADIUS side without sockets; lookups ask another instance
};

// Names that carry the instance letter (R for RADIUS-only, D for WDP-only).
struct InstanceNames {
  std::string stats_area = "Kavrix_Stats";
  std::string debug_log = "WAPDEBUG.LOG";
  std::string debug_bak = "WAPDEBUG.BAK";
  std::string access_prefix = "TOLVA-";
};

extern std::atomic<uint32_t> StopFlag;
static_assert(std::atomic<uint32_t>::is_always_lock_free, "StopFlag is set from a signal handler");

const ProcessModeFlags& ProcessMode();
InstanceNames& Names();

// Entry only (and tests): set before any thread starts.
void SetProcessMode(const ProcessModeFlags& flags);

// Reads the options (each compared whole, any case, after "/" or "-") and the
// program's file name (a name containing "-radius" in any case selects
// RADIUS-only); the directory part of the path is not looked at.
ProcessModeFlags ParseProcessMode(const std::vector<std::string>& args, const std::string& program_path);

// Replaces the second character of name by letter.
void ApplyModeLetter(std::string& name, char letter);

// The letters the entry applies: R then D on the statistics area (lower case)
// and the debug-log names, so D wins there.
void ApplyEntryLetters(const ProcessModeFlags& flags, InstanceNames& names);

// The letters the log start-up applies: D then R on the debug-log names and the
// access-log prefix, so R wins there.
void ApplyLogLetters(const ProcessModeFlags& flags, InstanceNames& names);
