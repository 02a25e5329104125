// The MSISDN page without its widgets: the RADIUS accounting and
// authentication server, the ICAP port, the identity switches and the list
// of content domains that receive the subscriber's number, loaded from
// TOLVA.INI, validated and written back on Apply; and the live statuses of
// the RADIUS ports and secret. The shared secret is a setting like the others
// here: it is never logged, and the page shows it masked. GUI thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "panel/page_values.h"
#include "panel/panel_env.h"
#include "panel/stats_snapshot.h"
#include "platform/ini_file.h"
#include "platform/ini_write.h"

namespace panel {

inline constexpr char kContentDomainMessage[] =
    "At least one content domain must be defined for this option to be enabled.\r\n"
    "Hint: Specify * as a content domain to forward MSISDN for all content domains.";
inline constexpr char kIcapPortMessage[] = "Please specify a TCP port number for the ICAP server";
// Ports above 65535 would be cut to 16 bits by the gateway; they are refused.
inline constexpr char kAccountingPortMessage[] = "Please specify a UDP port number for Radius Accounting";
inline constexpr char kAuthPortMessage[] = "Please specify a UDP port number for the Radius Authentication Server";
inline constexpr uint32_t kDefaultAccountingPort = 1813;
inline constexpr uint32_t kDefaultAuthPort = 1812;
// Domain keys IncludeMSISDNForDomain1 to IncludeMSISDNForDomain999 are read.
inline constexpr unsigned kMaxDomainKeys = 999;

struct MsisdnSettings {
  bool accounting = false;       // "Activate Radius Accounting for MSISDN Collection"
  std::string accounting_port = "1813";
  std::string secret;            // "Shared Secret:" (masked)
  bool auth = false;             // "Activate Simple Radius Authentication Server"
  std::string auth_port;
  bool icap = false;             // "Activate ICAP Server Interface"
  std::string icap_port;
  bool require_cli = false;      // "Require MSISDN for all gateway connections"
  bool include_msisdn = false;   // "Forward 'X-MSISDN:' header in content server requests"
  std::vector<std::string> domains;  // in the order of entry
  bool operator==(const MsisdnSettings&) const = default;
};

enum class MsisdnField { kForwardBox, kIcapPort, kAccountingPort, kAuthPort };

MsisdnSettings LoadMsisdnSettings(const plat::IniFile& ini);

// "&Add": appends text (nothing when empty) and returns its index to select,
// or -1 when nothing was added. The page then clears its edit.
int AddContentDomain(MsisdnSettings& s, const std::string& text);

// Refusal of Apply, checked in this order: the forward box ticked with no
// domain (focus on the forward box); accounting and ICAP ticked and the ICAP
// port not a number from 1 to 65535; accounting ticked and its port, or the
// ticked authentication server's port, above 65535.
std::optional<Refusal<MsisdnField>> ValidateMsisdnSettings(const MsisdnSettings& s);

// The key writes of Apply in order. current is TOLVA.INI as it is now: stored
// domain keys after the list's last are deleted up to the first gap.
std::vector<plat::IniChange> MsisdnWrites(const MsisdnSettings& s, const plat::IniFile& current);

// Apply: validates (nothing written on a refusal, which is returned), then
// writes the keys in one replacement of the settings file; *ini_error gets 0
// or the errno value of the write. With loaded (the settings as the page was
// filled) only the keys the operator changed are written, and a page without
// changes is neither validated nor written.
std::optional<Refusal<MsisdnField>> ApplyMsisdnSettings(const SettingsFile& settings, const MsisdnSettings& s,
                                                        int* ini_error = nullptr,
                                                        const MsisdnSettings* loaded = nullptr);

// The status texts beside the accounting port, the authentication port and
// the secret.
struct RadiusStatusTexts {
  std::string accounting;
  std::string authentication;
  std::string secret;
  bool operator==(const RadiusStatusTexts&) const = default;
};
RadiusStatusTexts FormatRadiusStatus(const StatsWords& words);

// From the RADIUS-only instance's area when it exists, else the gateway's;
// nullopt with neither (the texts then stay as they are).
std::optional<RadiusStatusTexts> ReadRadiusStatus(const PanelEnv& env);

}  // namespace panel
