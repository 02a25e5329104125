// Formatting of the Service page's live lines. No state; any thread.
#include "panel/service_page_text.h"

#include <string>

namespace panel {
namespace {

constexpr uint32_t kSecondsPerDay = 86400;

std::string U(uint32_t value) { return std::to_string(value); }
// Every value but 1 takes the plural, so 0 reads "0 minutes".
const char* Plural(uint32_t value) { return value == 1 ? "" : "s"; }

// The "max active" rule shared by the users, requests and RADIUS lines: the
// maximum since start is shown when it is set and the gateway has run a day
// or more, or when it differs from today's.
bool ShowSinceStart(uint32_t since_start, uint32_t today, bool long_running) {
  // Example: since_start 5 and today 5 give false on a gateway up for less than a day, so only
  // today's figure shows, and true after a day; since_start 0 with today 3 gives true because they
  // differ.
  return (since_start != 0 && long_running) || since_start != today;
}

std::string ActiveLine(uint32_t current, uint32_t max_today, uint32_t max_since_start, bool long_running,
                       const char* current_text) {
  std::string line = U(current) + current_text;
  // A zero maximum for today is left out of the line.
  if (max_today != 0) line += ", " + U(max_today) + " max active today";
  if (ShowSinceStart(max_since_start, max_today, long_running)) line += ", " + U(max_since_start) + " max active";
  return line;
}

}  // namespace

uint32_t GatewayUptime(const StatsWords& gateway, int64_t now) {
  // A StartTime later than now gives a negative difference and an uptime of 0; a difference over
  // UINT32_MAX is clamped to it.
  const int64_t uptime = now - static_cast<int64_t>(gateway[kStartTime]);
  if (uptime <= 0) return 0;
  return uptime > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(uptime);
}

std::string ActiveForText(uint32_t uptime) {
  // Example: 90061 seconds gives days 1, hours 25 % 24 = 1 and minutes 1501 % 60 = 1; 59 seconds
  // gives "Active for 0 minutes", with no day or hour part.
  const uint32_t days = uptime / kSecondsPerDay;
  const uint32_t hours = uptime / 3600 % 24;
  const uint32_t minutes = uptime / 60 % 60;
  std::string text = "Active for ";
  if (days > 0) {
    text += U(days) + " day" + Plural(days) + ", " + U(hours) + " hour" + Plural(hours) + " and ";
  } else if (hours > 0) {
    text += U(hours) + " hour" + Plural(hours) + " and ";
  }
  return text + U(minutes) + " minute" + Plural(minutes);
}

ServicePageText FormatServicePage(const std::optional<StatsWords>& gateway, const std::optional<StatsWords>& radius,
                                  int64_t now) {
  ServicePageText page;
  if (!gateway) {
    page.status = kNotActiveText;
    return page;
  }
  const StatsWords& w = *gateway;
  const uint32_t uptime = GatewayUptime(w, now);
  // True from 86400 seconds of uptime on; it changes which totals are shown beside today's
  // figures.
  const bool long_running = uptime / kSecondsPerDay >= 1;
  page.active = true;
  page.status = ActiveForText(uptime);

  page.users = ActiveLine(w[kActiveUsers], w[kMaxActiveUsersToday], w[kMaxActiveUsers], long_running, " current");

  const uint32_t sessions_today = w[kSessionsToday], sessions_total = w[kSessionsTotal];
  // The today part shows when either count is nonzero and the total part when they differ: equal
  // nonzero counts show only today's, and both 0 leave the line empty.
  if (sessions_today != 0 || sessions_total != 0)
    page.user_sessions = U(sessions_today) + " user session" + Plural(sessions_today) + " today";
  if (sessions_today != sessions_total) {
    if (!page.user_sessions.empty()) page.user_sessions += ", ";
    page.user_sessions += U(sessions_total) + " user session" + Plural(sessions_total) + " total";
  }

  // Today's request count is always shown, even when 0.
  page.requests = U(w[kRequestsToday]) + " today";
  if (ShowSinceStart(w[kRequestsTotal], w[kRequestsToday], long_running))
    page.requests += ", " + U(w[kRequestsTotal]) + " total";

  page.active_requests = ActiveLine(w[kActiveRequests], w[kMaxActiveRequestsToday], w[kMaxActiveRequests],
                                    long_running, " active requests");

  // Without a RADIUS-only instance's words, the gateway's own words fill the RADIUS line.
  const StatsWords& r = radius ? *radius : w;
  page.radius_users = ActiveLine(r[kRadiusActiveUsers], r[kRadiusMaxActiveUsersToday], r[kRadiusMaxActiveUsers],
                                 long_running, " active users");

  // The two byte lines differ on purpose: inbound tests today's count,
  // outbound the total, for the long-running case.
  page.inbound = U(w[kBytesInToday]) + " bytes today";
  if ((long_running && w[kBytesInToday] != 0) || w[kBytesInToday] != w[kBytesInTotal])
    page.inbound += ", " + U(w[kBytesInTotal]) + " bytes total";
  page.outbound = U(w[kBytesOutToday]) + " bytes today";
  if ((long_running && w[kBytesOutTotal] != 0) || w[kBytesOutToday] != w[kBytesOutTotal])
    page.outbound += ", " + U(w[kBytesOutTotal]) + " bytes total";
  return page;
}

ServicePageText ReadServicePage(const PanelEnv& env, int64_t now) {
  std::optional<StatsWords> gateway = ReadGatewayWords(env);
  // The RADIUS area is read only when the gateway's opened, since without it the page shows only
  // "Not Active".
  std::optional<StatsWords> radius = gateway ? ReadRadiusWords(env) : std::nullopt;
  return FormatServicePage(gateway, radius, now);
}

ServiceButtons ServiceButtonState(bool installed, bool running) {
  // Without an installed service both buttons stay disabled; otherwise exactly one of them is
  // enabled.
  if (!installed) return {};
  return {!running, running};
}

}  // namespace panel
