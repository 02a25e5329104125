// Load, address list, validation and key writes of the Misc page.
#include "panel/misc_settings.h"

namespace panel {
namespace {

// Only space and TAB count as blanks, so a newline stays inside a word.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// An empty value gives no value rather than an empty text.
std::optional<std::string> Text(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

std::vector<std::string> ParseAllowedAddresses(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(",;", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(pos, end - pos);
    // At the last entry end equals the size, so pos passes it and the loop stops.
    pos = end + 1;
    size_t i = 0;
    while (i < entry.size() && IsBlank(entry[i])) ++i;
    const size_t address_start = i;
    while (i < entry.size() && !IsBlank(entry[i])) ++i;
    const std::string_view address = entry.substr(address_start, i - address_start);
    while (i < entry.size() && IsBlank(entry[i])) ++i;
    const size_t mask_start = i;
    while (i < entry.size() && !IsBlank(entry[i])) ++i;
    const std::string_view mask = entry.substr(mask_start, i - mask_start);
    if (address.empty() || mask.empty()) continue;
    InsertSorted(lines, std::string(address) + "\t" + std::string(mask));
  }
  return lines;
}

std::string JoinAllowedAddresses(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += ", ";
    for (char c : line) text += c == '\t' ? ' ' : c;
  }
  return text;
}

MiscSettings LoadMiscSettings(const plat::IniFile& ini) {
  MiscSettings s;
  s.proxy = ReadKey(ini, "HTTPProxy");
  // The route box is not stored; it follows from a non-empty proxy, and the credentials are loaded
  // only when it is ticked.
  s.route = !s.proxy.empty();
  if (s.route) {
    s.user = ReadKey(ini, "HTTPProxyUser");
    s.password = ReadKey(ini, "HTTPProxyPass");
  }
  s.home_page = ReadKey(ini, "DefaultHomePage");
  const std::string allowed = ini.Get(kTolvaSection, "AllowedIPAddress", "", kAllowedIPAddressMax + 1);
  // Restriction is on only with a non-empty stored list, matching what MiscWrites stores.
  s.restrict_access = !allowed.empty() && IsYesText(ReadKey(ini, "RestrictByIPAddress"));
  s.allowed = ParseAllowedAddresses(allowed);
  return s;
}

std::optional<Refusal<MiscField>> AddAllowedAddress(MiscSettings& s, std::string_view address, std::string_view mask,
                                                    int* selected) {
  if (!IsIPv4Text(address)) return Refusal<MiscField>{kInvalidAddressMessage, MessageIcon::kError, MiscField::kAddress};
  if (!IsIPv4Text(mask)) return Refusal<MiscField>{kInvalidMaskMessage, MessageIcon::kError, MiscField::kMask};
  // InsertSorted returns the index of the new line, which the page selects.
  const int at = InsertSorted(s.allowed, std::string(address) + "\t" + std::string(mask));
  if (selected) *selected = at;
  return std::nullopt;
}

std::optional<Refusal<MiscField>> ValidateMiscSettings(const MiscSettings& s) {
  // The empty-list check comes first, so a ticked box with no entries gets that warning rather
  // than the length check.
  if (s.restrict_access && s.allowed.empty())
    return Refusal<MiscField>{kRestrictEmptyMessage, MessageIcon::kWarning, MiscField::kRestrictBox};
  if (JoinAllowedAddresses(s.allowed).size() > kAllowedIPAddressMax)
    return Refusal<MiscField>{kAllowedListTooLongMessage, MessageIcon::kWarning, MiscField::kAllowedList};
  return std::nullopt;
}

std::vector<plat::IniChange> MiscWrites(const MiscSettings& s) {
  std::vector<plat::IniChange> w;
  auto put = [&](const char* key, std::optional<std::string> value) { w.push_back({kTolvaSection, key, value}); };
  // With the route unticked or the proxy empty, all three proxy keys get no value, together.
  const bool proxy_written = s.route && !s.proxy.empty();
  put("HTTPProxy", proxy_written ? Text(s.proxy) : std::nullopt);
  put("HTTPProxyUser", proxy_written ? Text(s.user) : std::nullopt);
  put("HTTPProxyPass", proxy_written ? Text(s.password) : std::nullopt);
  put("DefaultHomePage", s.home_page);
  put("RestrictByIPAddress", YesNo(s.restrict_access && !s.allowed.empty()));
  put("AllowedIPAddress", Text(JoinAllowedAddresses(s.allowed)));
  return w;
}

std::optional<Refusal<MiscField>> ApplyMiscSettings(const SettingsFile& settings, const MiscSettings& s,
                                                    int* ini_error, const MiscSettings* loaded) {
  if (ini_error) *ini_error = 0;
  std::vector<plat::IniChange> writes = MiscWrites(s);
  // Only the writes whose values differ from those that the loaded settings would produce are
  // kept.
  if (loaded) writes = ChangedWrites(writes, MiscWrites(*loaded));
  if (writes.empty()) return std::nullopt;
  // Validation comes after the empty check, so an unchanged page is accepted even if its values
  // would be refused.
  if (auto refusal = ValidateMiscSettings(s)) return refusal;
  const int err = settings.WriteAll(writes);
  // On a refusal *ini_error keeps the 0 set above; it is set from the write only here.
  if (ini_error) *ini_error = err;
  return std::nullopt;
}

}  // namespace panel
