// Load, validation, key writes and RADIUS statuses of the MSISDN page.
#include "panel/msisdn_settings.h"

#include <algorithm>

namespace panel {
namespace {

std::string DomainKey(unsigned n) { return "IncludeMSISDNForDomain" + std::to_string(n); }

// A port key's number as the page shows it: 0 (or less) when unset.
int64_t KeyNumber(const plat::IniFile& ini, const char* key) { return plat::ParseIniInt(ReadKey(ini, key)); }

uint64_t FieldOrZero(const std::string& text) { return FieldNumber(text).value_or(0); }

}  // namespace

// Auth and ICAP stay off with empty ports unless accounting is on and their stored port is above
// 0. The domain list ends at the first empty key, so with keys 1, 2 and 4 set only two domains
// load.
MsisdnSettings LoadMsisdnSettings(const plat::IniFile& ini) {
  MsisdnSettings s;
  s.accounting = IsYesText(ReadKey(ini, "EnableRadius"));
  const int64_t acct = plat::ParseIniInt(ReadKey(ini, "RadiusAccountingPort", "1813"));
  // A missing key reads as "1813", and a value of 0 or less also becomes kDefaultAccountingPort.
  s.accounting_port = std::to_string(acct > 0 ? static_cast<uint64_t>(acct) : kDefaultAccountingPort);
  s.secret = ReadKey(ini, "RadiusSecret");
  if (s.accounting) {
    if (int64_t n = KeyNumber(ini, "RadiusServerPort"); n > 0) {
      s.auth = true;
      s.auth_port = std::to_string(n);
    }
    if (int64_t n = KeyNumber(ini, "ICAPServerPort"); n > 0) {
      s.icap = true;
      s.icap_port = std::to_string(n);
    }
    s.require_cli = IsYesText(ReadKey(ini, "RadiusRequireCLI"));
    s.include_msisdn = IsYesText(ReadKey(ini, "IncludeMSISDN"));
  }
  for (unsigned n = 1; n <= kMaxDomainKeys; ++n) {
    std::string domain = ReadKey(ini, DomainKey(n));
    if (domain.empty()) break;
    s.domains.push_back(std::move(domain));
  }
  return s;
}

// Duplicates are not checked, so the same domain can be added twice; empty text leaves the list
// unchanged.
int AddContentDomain(MsisdnSettings& s, const std::string& text) {
  if (text.empty()) return -1;
  s.domains.push_back(text);
  return static_cast<int>(s.domains.size() - 1);
}

// The first failing check wins. Only the ICAP port must parse as 1 to 65535. The accounting and
// auth ports go through FieldOrZero, so empty or non-numeric text passes as 0; for example "70000"
// is refused, while "abc" passes and is written as the default port.
std::optional<Refusal<MsisdnField>> ValidateMsisdnSettings(const MsisdnSettings& s) {
  using R = Refusal<MsisdnField>;
  if (s.include_msisdn && s.domains.empty())
    return R{kContentDomainMessage, MessageIcon::kWarning, MsisdnField::kForwardBox};
  if (s.accounting && s.icap && !IsPortField(s.icap_port))
    return R{kIcapPortMessage, MessageIcon::kWarning, MsisdnField::kIcapPort};
  if (s.accounting && FieldOrZero(s.accounting_port) > kMaxPort)
    return R{kAccountingPortMessage, MessageIcon::kWarning, MsisdnField::kAccountingPort};
  if (s.accounting && s.auth && FieldOrZero(s.auth_port) > kMaxPort)
    return R{kAuthPortMessage, MessageIcon::kWarning, MsisdnField::kAuthPort};
  return std::nullopt;
}

std::vector<plat::IniChange> MsisdnWrites(const MsisdnSettings& s, const plat::IniFile& current) {
  std::vector<plat::IniChange> w;
  // Every write goes to kTolvaSection, and a nullopt value deletes the key.
  auto put = [&](std::string key, std::optional<std::string> value) {
    w.push_back({kTolvaSection, std::move(key), std::move(value)});
  };
  put("EnableRadius", YesNo(s.accounting));
  // An empty secret removes the key instead of storing an empty value.
  put("RadiusSecret", s.secret.empty() ? std::nullopt : std::optional<std::string>(s.secret));

  unsigned written = 0;
  // Domains are renumbered from 1 with no gaps, and an empty entry ends the written list, dropping
  // any entries after it.
  for (const auto& domain : s.domains) {
    if (domain.empty()) break;
    put(DomainKey(++written), domain);
  }
  // Stored keys after the list's end go, up to the first gap in the numbering.
  const unsigned limit = std::max(written + 100, 1000u);
  // Deletion starts just past the renumbered keys and stops at the first stored key that is empty.
  // With 3 domains written the limit is max(103, 1000) = 1000, so keys 4 to 999 are checked at
  // most.
  for (unsigned n = written + 1; n < limit; ++n) {
    if (ReadKey(current, DomainKey(n)).empty()) break;
    put(DomainKey(n), std::nullopt);
  }

  if (s.accounting) {
    const uint64_t acct = FieldOrZero(s.accounting_port);
    // An empty or unparseable port gives 0 here and is written as 1813.
    put("RadiusAccountingPort", std::to_string(acct != 0 ? acct : kDefaultAccountingPort));
  } else {
    put("RadiusAccountingPort", std::nullopt);
  }
  if (s.accounting && s.auth) {
    const uint64_t auth = FieldOrZero(s.auth_port);
    // As with accounting, a port field that reads as 0 is written as kDefaultAuthPort (1812).
    put("RadiusServerPort", std::to_string(auth != 0 ? auth : kDefaultAuthPort));
  } else {
    put("RadiusServerPort", std::nullopt);
  }
  // With accounting off the ICAP port is left as it is.
  if (s.accounting) {
    if (s.icap) {
      // Blanks are trimmed by FieldOrZero, so " 1344 " is stored as "1344".
      put("ICAPServerPort", std::to_string(FieldOrZero(s.icap_port)));
    } else {
      put("ICAPServerPort", std::nullopt);
    }
  }
  // With accounting off both switches are removed, which matches LoadMsisdnSettings reading them
  // only when accounting is on.
  put("RadiusRequireCLI", s.accounting ? std::optional<std::string>(YesNo(s.require_cli)) : std::nullopt);
  put("IncludeMSISDN", s.accounting ? std::optional<std::string>(YesNo(s.include_msisdn)) : std::nullopt);
  return w;
}

std::optional<Refusal<MsisdnField>> ApplyMsisdnSettings(const SettingsFile& settings, const MsisdnSettings& s,
                                                        int* ini_error, const MsisdnSettings* loaded) {
  // Clearing the error first makes an unchanged page or a refusal report 0.
  if (ini_error) *ini_error = 0;
  plat::IniFile current;
  current.Load(settings.path());
  std::vector<plat::IniChange> writes = MsisdnWrites(s, current);
  // Both lists are built against the same current file, so their domain deletions match and only
  // the keys that differ remain.
  if (loaded) writes = ChangedWrites(writes, MsisdnWrites(*loaded, current));
  // This check comes before validation, so an unchanged page is never refused.
  if (writes.empty()) return std::nullopt;
  if (auto refusal = ValidateMsisdnSettings(s)) return refusal;
  const int err = settings.WriteAll(writes);
  if (ini_error) *ini_error = err;
  return std::nullopt;
}

RadiusStatusTexts FormatRadiusStatus(const StatsWords& w) {
  RadiusStatusTexts t;
  // Active wins over Error, and with neither word set the text is empty.
  t.accounting = w[kRadiusAcctActive] ? "Active" : w[kRadiusAcctError] ? "Error" : "";
  t.authentication = w[kRadiusAuthActive] ? "Active" : w[kRadiusAuthError] ? "Error" : "";
  // The hint shows only when the bad-secret word exceeds the requests word: requests 3 and bad 5
  // show it, while equal counts show nothing.
  t.secret = w[kRadiusAcctRequests] < w[kRadiusAcctBadSecret] ? "Invalid Secret?" : "";
  return t;
}

std::optional<RadiusStatusTexts> ReadRadiusStatus(const PanelEnv& env) {
  std::optional<StatsWords> words = ReadRadiusWords(env);
  // The gateway's area is read only when the RADIUS words cannot be read.
  if (!words) words = ReadGatewayWords(env);
  if (!words) return std::nullopt;
  return FormatRadiusStatus(*words);
}

}  // namespace panel
