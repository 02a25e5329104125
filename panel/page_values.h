// What the six settings pages share below the GUI: reading a key of
// TOLVA.INI the way every page reads it, the yes/no test, the number rules of
// edit fields, the IPv4 test of typed addresses, list editing (sorted insert,
// remove-and-select) and the refusal a failed validation gives: its message,
// its icon and the field that gets the focus. No state; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/prompter.h"
#include "panel/settings_file.h"
#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace panel {

inline constexpr char kTolvaSection[] = "TOLVA";
// The settings file's name (kSettingsFileName), the version banner that
// titles every message box (kVersionBanner) and the message icons
// (MessageIcon) are the ones of settings_file.h and prompter.h, so that a
// page can show a refusal through the prompter as it is.
// Read buffer of a page's key: values are cut to 499 characters.
inline constexpr size_t kKeyBufferSize = 500;
// Largest port number the system accepts.
inline constexpr uint64_t kMaxPort = 65535;

// A refused Apply or list command: show text with icon (title kVersionBanner)
// and put the focus on the named field of the page.
template <typename Field>
struct Refusal {
  std::string text;
  MessageIcon icon;
  Field focus;
  bool operator==(const Refusal&) const = default;
};

// The value of key in section TOLVA (or section), at most 499 characters.
std::string ReadKey(const plat::IniFile& ini, std::string_view key, std::string_view def = "",
                    std::string_view section = kTolvaSection);

// The yes/no test: true when the text starts with '1', 'Y' or 'y', or equals
// "TRUE" or "On" in any case.
bool IsYesText(std::string_view text);

// "Yes" or "No".
std::string YesNo(bool yes);

// True when the text's first character is a decimal digit.
bool StartsWithDigit(std::string_view text);

// The number the leading digits of text make (no sign, no blanks); 0 when
// there are none; saturates at UINT32_MAX.
uint32_t LeadingNumber(std::string_view text);

// The number an edit field holds the way a dialog reads it: blanks around
// the digits are allowed, anything else gives nullopt; saturates at
// UINT64_MAX.
std::optional<uint64_t> FieldNumber(std::string_view text);

// True when the field holds a port number from 1 to 65535.
bool IsPortField(std::string_view text);

// The IPv4 test of a typed text: a strict dotted address, or "255.255.255.255".
bool IsIPv4Text(std::string_view text);

// Orders list lines the way a sorted list box does: without regard to case,
// byte order breaking ties.
bool ListLess(std::string_view a, std::string_view b);

// Inserts line into a sorted list at its place (after equal lines); returns
// its index.
int InsertSorted(std::vector<std::string>& list, std::string line);

// Deletes entry selected and returns the entry to select next: the one before
// it, or the first; -1 when the list is empty. With no entry selected (out of
// range) nothing is deleted and the selection stays.
int RemoveAndSelect(std::vector<std::string>& list, int selected);

// The writes of now that differ from those the page's controls gave when it
// was filled (before): a key whose write would be the same stays as the file
// has it, so that a page writes only what the operator changed on it. Keys
// match by section and name in any case; the order of now is kept.
std::vector<plat::IniChange> ChangedWrites(const std::vector<plat::IniChange>& now,
                                           const std::vector<plat::IniChange>& before);

// True when text holds a character below 32 (CR, LF, TAB and the like).
bool HasControlChar(std::string_view text);

}  // namespace panel
