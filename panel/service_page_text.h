// The live lines of the Service page, formatted from a copy of the gateway's
// statistics words and, for the RADIUS line, of a RADIUS-only instance's
// words; plus the enabling of the two buttons and the texts of the page's
// questions. Pure functions; the page refreshes them once a second.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "panel/panel_env.h"
#include "panel/stats_snapshot.h"

namespace panel {

inline constexpr char kNotActiveText[] = "Not Active";
inline constexpr char kAreYouSureText[] = "Are you sure?";
inline constexpr char kRemoveServiceTitle[] = "Remove Service";
inline constexpr char kStopServiceTitle[] = "Stop Service";

// What the group "Service Information" shows. With no gateway, active is
// false, status is "Not Active" and every other line (with its label) is
// hidden; their texts are then empty and not to be shown.
struct ServicePageText {
  bool active = false;
  std::string status;
  std::string users;          // first "Users:" line
  std::string user_sessions;  // second "Users:" line
  std::string requests;       // first "Requests:" line
  std::string active_requests;  // second "Requests:" line
  std::string inbound;
  std::string outbound;
  std::string radius_users;
  bool operator==(const ServicePageText&) const = default;
};

// Seconds the gateway has run: now minus StartTime, 0 when negative.
uint32_t GatewayUptime(const StatsWords& gateway, int64_t now);

// "Active for [%u day%s, ]%u hour%s and ]%u minute%s".
std::string ActiveForText(uint32_t uptime);

// The page's lines. gateway: the gateway's words (nullopt when its area does
// not open); radius: the RADIUS-only instance's words, used for the RADIUS
// line when present; now: seconds since 1970 UTC.
ServicePageText FormatServicePage(const std::optional<StatsWords>& gateway, const std::optional<StatsWords>& radius,
                                  int64_t now);

// Opens both areas, copies them, closes them and formats the lines.
ServicePageText ReadServicePage(const PanelEnv& env, int64_t now);

struct ServiceButtons {
  bool start_enabled = false;
  bool stop_enabled = false;
  bool operator==(const ServiceButtons&) const = default;
};

// "&Start" while the installed service's gateway is not running, "Sto&p"
// while it is; without the service both are disabled.
ServiceButtons ServiceButtonState(bool installed, bool running);

}  // namespace panel
