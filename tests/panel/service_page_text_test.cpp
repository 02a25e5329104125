// The Service page's live lines: the uptime words and plurals, the
// "max active" rule on the first day and after it, the session and byte
// lines, the RADIUS line from the RADIUS-only instance, "Not Active", and
// the buttons.
#include "panel/service_page_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace {

using panel::StatsWords;

// A fixed clock makes every uptime exact: the start time is kNow minus the uptime.
constexpr int64_t kNow = 1800000000;

// Zeroes every word, puts the start time uptime seconds before kNow, then sets the listed words;
// unlisted counters stay 0.
StatsWords Words(uint32_t uptime, std::initializer_list<std::pair<panel::StatsWord, uint32_t>> values) {
  StatsWords w{};
  // kNow is about 1.8e9, which fits in uint32_t, so the cast keeps the start time exact for
  // non-negative uptimes.
  w[panel::kStartTime] = static_cast<uint32_t>(kNow - uptime);
  for (const auto& [word, value] : values) w[word] = value;
  return w;
}

TEST(ServicePageText, UptimeWords) {
  struct Case {
    int64_t uptime;
    const char* status;
  } cases[] = {
      {90, "Active for 1 minute"},
      {86460, "Active for 1 day, 0 hours and 1 minute"},
      {0, "Active for 0 minutes"},
      {-30, "Active for 0 minutes"},  // a start time ahead of the clock
      {59, "Active for 0 minutes"},
      {3600, "Active for 1 hour and 0 minutes"},
      {2 * 3600 + 2 * 60, "Active for 2 hours and 2 minutes"},
      {2 * 86400 + 3600 + 59, "Active for 2 days, 1 hour and 0 minutes"},
      {86400 + 23 * 3600 + 59 * 60, "Active for 1 day, 23 hours and 59 minutes"},
  };
  for (const auto& c : cases) {
    StatsWords w{};
    // A negative uptime puts the start time after kNow; the status clamps it to 0 minutes.
    w[panel::kStartTime] = static_cast<uint32_t>(kNow - c.uptime);
    // Seconds are dropped, not rounded: 90 s gives 1 minute, and 86460 = 86400 + 60 gives 1 day, 0
    // hours and 1 minute; hours appear from 3600 s and days from 86400 s, singular at exactly 1.
    EXPECT_EQ(panel::FormatServicePage(w, std::nullopt, kNow).status, c.status) << c.uptime;
  }
}

TEST(ServicePageText, NotActiveHidesTheFigures) {
  // Without gateway words the page is inactive, even though RADIUS words are given.
  panel::ServicePageText page = panel::FormatServicePage(std::nullopt, Words(0, {{panel::kRadiusActiveUsers, 4}}), kNow);
  EXPECT_FALSE(page.active);
  EXPECT_EQ(page.status, "Not Active");
  panel::ServicePageText hidden;
  hidden.status = "Not Active";
  // Comparing with a default page that has only the status set proves every figure line is empty
  // and active is false.
  EXPECT_EQ(page, hidden);
}

TEST(ServicePageText, Lines) {
  using namespace panel;
  struct Case {
    const char* what;
    StatsWords words;
    ServicePageText expected;
  };
  // Below one day of uptime, a maximum or total equal to today's is left out. From one day on,
  // both are shown, while a zero maximum or total is still left out. That is why the all-zero case
  // shows bare "0" lines and an empty sessions line.
  const Case cases[] = {
      {"first day: the maxima since start equal today's, only today's shown",
       Words(600, {{kActiveUsers, 3}, {kMaxActiveUsers, 7}, {kMaxActiveUsersToday, 7}, {kActiveRequests, 1},
                   {kMaxActiveRequests, 5}, {kMaxActiveRequestsToday, 5}, {kRequestsTotal, 40}, {kRequestsToday, 40},
                   {kBytesInTotal, 1000}, {kBytesInToday, 1000}, {kBytesOutTotal, 2000}, {kBytesOutToday, 2000},
                   {kSessionsTotal, 1}, {kSessionsToday, 1}, {kRadiusActiveUsers, 2}, {kRadiusMaxActiveUsers, 2},
                   {kRadiusMaxActiveUsersToday, 2}}),
       {true, "Active for 10 minutes", "3 current, 7 max active today", "1 user session today", "40 today",
        "1 active requests, 5 max active today", "1000 bytes today", "2000 bytes today",
        "2 active users, 2 max active today"}},
      {"long running: equal maxima and totals shown as well",
       Words(86400, {{kActiveUsers, 3}, {kMaxActiveUsers, 7}, {kMaxActiveUsersToday, 7}, {kMaxActiveRequests, 5},
                     {kMaxActiveRequestsToday, 5}, {kRequestsTotal, 40}, {kRequestsToday, 40}, {kBytesInTotal, 1000},
                     {kBytesInToday, 1000}, {kBytesOutTotal, 2000}, {kBytesOutToday, 2000}, {kSessionsTotal, 2},
                     {kSessionsToday, 2}, {kRadiusMaxActiveUsers, 1}, {kRadiusMaxActiveUsersToday, 1}}),
       {true, "Active for 1 day, 0 hours and 0 minutes", "3 current, 7 max active today, 7 max active",
        "2 user sessions today", "40 today, 40 total", "0 active requests, 5 max active today, 5 max active",
        "1000 bytes today, 1000 bytes total", "2000 bytes today, 2000 bytes total",
        "0 active users, 1 max active today, 1 max active"}},
      {"long running with zeros: nothing beside today's",
       Words(90000, {}),
       {true, "Active for 1 day, 1 hour and 0 minutes", "0 current", "", "0 today", "0 active requests",
        "0 bytes today", "0 bytes today", "0 active users"}},
      {"after midnight: today's differ from the totals",
       Words(3600, {{kActiveUsers, 1}, {kMaxActiveUsers, 9}, {kRequestsTotal, 50}, {kRequestsToday, 0},
                    {kMaxActiveRequests, 4}, {kBytesInTotal, 7}, {kBytesOutTotal, 8}, {kBytesOutToday, 1},
                    {kSessionsTotal, 3}, {kRadiusMaxActiveUsers, 6}}),
       {true, "Active for 1 hour and 0 minutes", "1 current, 9 max active", "0 user sessions today, 3 user sessions total",
        "0 today, 50 total", "0 active requests, 4 max active", "0 bytes today, 7 bytes total",
        "1 bytes today, 8 bytes total", "0 active users, 6 max active"}},
  };
  // With no separate RADIUS instance, the RADIUS line comes from the gateway's own RADIUS words.
  for (const auto& c : cases) EXPECT_EQ(FormatServicePage(c.words, std::nullopt, kNow), c.expected) << c.what;
}

TEST(ServicePageText, RadiusLineFromTheRadiusInstanceWithTheGatewaysUptime) {
  using namespace panel;
  // The gateway has been up two days and reports 99 RADIUS users, which the RADIUS instance's
  // figures must replace.
  StatsWords gateway = Words(2 * 86400, {{kRadiusActiveUsers, 99}});
  StatsWords radius{};  // a RADIUS-only instance started a minute ago
  radius[kStartTime] = static_cast<uint32_t>(kNow - 60);
  radius[kRadiusActiveUsers] = 4;
  radius[kRadiusMaxActiveUsers] = 6;
  radius[kRadiusMaxActiveUsersToday] = 6;
  // The instance started a minute ago, yet its maximum since start is shown beside today's,
  // because the first-day rule uses the gateway's two-day uptime.
  EXPECT_EQ(FormatServicePage(gateway, radius, kNow).radius_users, "4 active users, 6 max active today, 6 max active");
  EXPECT_EQ(FormatServicePage(gateway, std::nullopt, kNow).radius_users, "99 active users");
}

TEST(ServicePageText, Buttons) {
  // With the first flag set, the second flag picks which of the two buttons is enabled; with the
  // first flag clear, both are disabled whatever the second says.
  EXPECT_EQ(panel::ServiceButtonState(true, false), (panel::ServiceButtons{true, false}));
  EXPECT_EQ(panel::ServiceButtonState(true, true), (panel::ServiceButtons{false, true}));
  EXPECT_EQ(panel::ServiceButtonState(false, true), (panel::ServiceButtons{false, false}));
  EXPECT_EQ(panel::ServiceButtonState(false, false), (panel::ServiceButtons{false, false}));
}

}  // namespace
