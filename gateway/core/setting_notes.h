// Numeric settings that a reader took other than as written. The settings
// readers keep how they read numbers (stored files rely on it: "18l3" reads
// as 18, a port above 65535 as none); each reader that is handed a notes
// list adds one note per value that is not wholly a decimal number or lies
// outside the range the reader can use, and its settings thread reports the
// notes once per reading of TOLVA.INI: on standard error, in the error log
// and in the debug log. Pure functions but ReportSettingNotes; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SettingNote {
  std::string section;  // "TOLVA", "MM1Proxy"
  std::string key;
  std::string written;  // the value as written (after the INI trimming)
  std::string problem;  // "is not a number", "is out of range (0 to 65535)"
  std::string used;     // what the gateway uses instead: "18", "none", "90 (default)"
};
using SettingNotes = std::vector<SettingNote>;

// True when text is an optional sign followed by decimal digits only
// (leading blanks allowed).
bool IsWholeNumber(std::string_view text);

// Checks a numeric value read from section TOLVA (or another section): an
// empty value is never noted (it stands for the key's default); a value that
// is not wholly a number, or whose number lies outside [min, max], adds a
// note with used as the value in force. notes may be null (nothing noted).
void CheckNumberSetting(SettingNotes* notes, const char* key, const std::string& written, int64_t min,
                        int64_t max, const std::string& used, const char* section = "TOLVA");

// The line an operator reads: "TOLVA.INI: RadiusAccountingPort=18l3 is not a
// number; using 18" (the section is named when it is not TOLVA).
std::string SettingNoteText(const SettingNote& note);

// Writes each note on standard error, in the error log (method "ERROR", the
// key as URL) and in the debug log.
void ReportSettingNotes(const SettingNotes& notes);
