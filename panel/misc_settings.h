// The Misc page without its widgets: the upstream HTTP proxy with its
// credentials, the default home page and the list of client addresses
// allowed to use the gateway, loaded from TOLVA.INI, edited, validated and
// written back on Apply. The upstream password is a setting like the others
// here: it is never logged, and the page shows it masked. GUI thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/page_values.h"
#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace panel {

inline constexpr char kInvalidAddressMessage[] = "Invalid IP Address";
inline constexpr char kInvalidMaskMessage[] = "Invalid Address Mask";
inline constexpr char kRestrictEmptyMessage[] =
    "To restrict access to the gateway, at least one address must be entered in the Allowed list.";
// The gateway reads at most 8,191 characters of the list: a longer one would
// lose its last entries, so it is refused.
inline constexpr char kAllowedListTooLongMessage[] =
    "The Allowed list is too long: at most 8191 characters of addresses and masks can be stored.";
inline constexpr size_t kAllowedIPAddressMax = 8191;

struct MiscSettings {
  bool route = false;          // "Route connections via external HTTP Proxy Server"
  std::string proxy;           // "HTTP Proxy Server:"
  std::string user;            // "HTTP Proxy User Name:"
  std::string password;        // "HTTP Proxy Password:" (masked)
  std::string home_page;       // "Default home page for legacy browsers:"
  bool restrict_access = false;  // "Restrict access to the gateway"
  std::vector<std::string> allowed;  // sorted lines: address, TAB, mask
  bool operator==(const MiscSettings&) const = default;
};

enum class MiscField { kAddress, kMask, kRestrictBox, kAllowedList };

MiscSettings LoadMiscSettings(const plat::IniFile& ini);

// The list lines of an AllowedIPAddress text, sorted: entries are separated
// by "," (or ";", which the gateway reads alike); in each, leading blanks are
// skipped and the address and the mask are the first two blank-separated
// words; an entry without both is dropped.
std::vector<std::string> ParseAllowedAddresses(std::string_view text);

// The AllowedIPAddress text of list lines: TAB turned into a blank, ", "
// between them.
std::string JoinAllowedAddresses(const std::vector<std::string>& lines);

// "&Add": both texts must pass the IPv4 test ("Invalid IP Address", focus on
// the address, then "Invalid Address Mask", focus on the mask; error icon).
// On success the line is inserted at its sorted place; *selected (when given)
// gets its index, and the page clears both edits.
std::optional<Refusal<MiscField>> AddAllowedAddress(MiscSettings& s, std::string_view address, std::string_view mask,
                                                    int* selected = nullptr);

// Refusal of Apply: the restrict box ticked with an empty list (warning, focus
// on the restrict box); a list whose text would exceed 8,191 characters.
std::optional<Refusal<MiscField>> ValidateMiscSettings(const MiscSettings& s);

// The key writes of Apply, in the order of the page's controls.
std::vector<plat::IniChange> MiscWrites(const MiscSettings& s);

// Apply: validates (nothing written on a refusal, which is returned), then
// writes the keys in one replacement of the settings file; *ini_error gets 0
// or the errno value of the write. With loaded (the settings as the page was
// filled) only the keys the operator changed are written, and a page without
// changes is neither validated nor written.
std::optional<Refusal<MiscField>> ApplyMiscSettings(const SettingsFile& settings, const MiscSettings& s,
                                                    int* ini_error = nullptr, const MiscSettings* loaded = nullptr);

}  // namespace panel
