// Snapshot store of the session settings (one atomic shared pointer, replaced
// whole by the session settings thread), the reader of their keys and the
// parser of the allowed-address text.
#include "gateway/identity/session_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "platform/ipv4.h"
#include "platform/shared_slot.h"

namespace {

// Starts as a default SessionSettings, so a reader before the first publication gets the cookie
// store off and an empty list rather than null.
plat::SharedSlot<const SessionSettings> current{std::make_shared<const SessionSettings>()};

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// NUL is excluded so that it ends a token through EndsToken instead of being passed over as a
// blank; every other byte up to 32, tabs and line breaks included, counts as blank.
bool IsWhiteSpace(char c) { return c != '\0' && static_cast<unsigned char>(c) <= 32; }
bool EndsToken(char c) { return c == '\0' || IsWhiteSpace(c) || c == ',' || c == ';'; }

// One address or mask token at text[pos]: every character up to a blank, ','
// or ';' is passed over, the first kAllowedIPTokenMax of them are kept.
std::string Token(const std::string& text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && !EndsToken(text[pos])) ++pos;
  // pos has already moved past the whole token, so a 200-character token keeps its first 149
  // characters and its remaining characters are not read as the next token.
  return text.substr(start, std::min(pos - start, kAllowedIPTokenMax));
}

void SkipBlanks(const std::string& text, size_t& pos) {
  while (pos < text.size() && IsWhiteSpace(text[pos])) ++pos;
}

}  // namespace

std::shared_ptr<const SessionSettings> GetSessionSettings() { return current.load(); }

void PublishSessionSettings(const SessionSettings& settings) {
  current.store(std::make_shared<const SessionSettings>(settings));
}

SessionSettings ReadSessionSettings(const plat::IniFile& ini, SettingNotes* notes) {
  SessionSettings s;
  s.EnableCookies = IniYesNo(ini, "EnableCookies", true);
  s.PersistentCookiesAsSession = IniYesNo(ini, "PersistentCookiesAsSession", false);
  const std::string days_text = IniText(ini, "DaysToKeepUnusedCookies", kSessionValueBuffer);
  const int64_t days = plat::ParseIniInt(days_text);
  // Examples: "0", "-3" or no digits give 90; "5000000000" gives 4294967295; "30" gives 30.
  s.DaysToKeepUnusedCookies = (days <= 0)             ? kDefaultDaysToKeepUnusedCookies
                              : (days > kAllOnes)     ? kAllOnes
                                                      : static_cast<uint32_t>(days);
  CheckNumberSetting(notes, "DaysToKeepUnusedCookies", days_text, 0, kAllOnes,
                     std::to_string(s.DaysToKeepUnusedCookies));
  s.RestrictByIPAddress = IniYesNo(ini, "RestrictByIPAddress", false);
  // Left empty while restriction is off, so switching it off changes the text and makes the
  // settings pass rebuild an empty list.
  if (s.RestrictByIPAddress) s.AllowedIPAddress = IniText(ini, "AllowedIPAddress", kSessionValueBuffer);
  return s;
}

std::vector<AllowedIPAddressEntry> ParseAllowedIPAddressTable(const std::string& text) {
  std::vector<AllowedIPAddressEntry> entries;
  size_t pos = 0;
  // An embedded NUL ends the whole text; each turn moves pos past at least one token, blank or
  // separator, so the loop always advances.
  while (pos < text.size() && text[pos] != '\0') {
    SkipBlanks(text, pos);
    const std::string address = Token(text, pos);
    SkipBlanks(text, pos);
    const std::string mask = Token(text, pos);
    while (pos < text.size() && (text[pos] == ',' || text[pos] == ';')) ++pos;
    SkipBlanks(text, pos);
    if (address.empty() || mask.empty() || !IsDigit(address[0]) || !IsDigit(mask[0])) continue;
    in_addr a{}, m{};
    if (!plat::ParseIPv4(address, &a)) {
      DebugLogf("Error parsing allowed IP Address Table Entry -- Address=%s; Mask=%s", address.c_str(),
                mask.c_str());
      continue;
    }
    if (!plat::ParseIPv4(mask, &m)) m.s_addr = kAllOnes;
    DebugLogf("Allowed IP Address Table Entry -- Address=%s; Mask=%s", address.c_str(), mask.c_str());
    // Inserting at the front reverses the text's order: "A M, B N" gives B's entry before A's.
    entries.insert(entries.begin(), AllowedIPAddressEntry{a.s_addr, m.s_addr});
  }
  return entries;
}
