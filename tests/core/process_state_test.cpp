// Process mode: which options and program names select which mode (options
// compared whole, in any case, after "/" or "-"; "-radius" looked for in the
// file name only), and the instance letters of the statistics area, the debug
// log and the access-log prefix, where the entry applies R then D and the log
// start-up D then R.
#include "gateway/core/process_state.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

auto Tie(const ProcessModeFlags& f) { return std::tie(f.WDPOnly, f.WTLSOnly, f.NoWDP, f.RadiusOnly, f.NoRadius); }

struct ModeCase {
  std::vector<std::string> args;
  std::string program;
  ProcessModeFlags want;  // WDPOnly, WTLSOnly, NoWDP, RadiusOnly, NoRadius
};

TEST(ProcessModeTest, OptionsAndProgramNameSelectTheMode) {
  const std::string gw = "/opt/kavrix/KAVRIXS";
  const std::vector<ModeCase> cases = {
      {{}, gw, {}},
      {{"-wdponly"}, gw, {1, 0, 0, 0, 0}},
      {{"/WdPoNlY"}, gw, {1, 0, 0, 0, 0}},
      {{"WDPONLY"}, gw, {}},           // bare word
      {{"--WDPONLY"}, gw, {}},         // compared whole after one "/" or "-"
      {{"-WDPONLYX"}, gw, {}},
      {{"-WDP"}, gw, {}},
      {{"\\WDPONLY"}, gw, {}},
      {{"", "-", "/"}, gw, {}},
      {{"-wtlsonly"}, gw, {1, 1, 0, 0, 0}},
      {{"/NOWDP"}, gw, {0, 0, 1, 0, 0}},
      {{"-RadiusOnly"}, gw, {0, 0, 0, 1, 0}},
      {{"/noradius"}, gw, {0, 0, 0, 0, 1}},
      {{"-RADIUSONLY", "/wdponly", "-WDPONLY", "x"}, gw, {1, 0, 0, 1, 0}},
      {{"-NOWDP", "-RADIUSONLY", "-NORADIUS"}, gw, {0, 0, 1, 1, 1}},
      {{}, "/opt/kavrix/KAVRIXS-RADIUS", {0, 0, 0, 1, 0}},
      {{}, "/opt/kavrix/kavrixs64-Radius", {0, 0, 0, 1, 0}},
      {{}, "KAVRIXS-RADIUS", {0, 0, 0, 1, 0}},
      {{}, "/srv/gw-radius/KAVRIXS", {}},  // directory only
      {{}, "/opt/kavrix/KAVRIXS_RADIUS", {}},
      {{"-WDPONLY"}, "/opt/kavrix/KAVRIXS-RADIUS", {1, 0, 0, 1, 0}},
  };
  for (const ModeCase& c : cases) {
    std::string label = c.program;
    for (const std::string& a : c.args) label += " [" + a + "]";
    EXPECT_EQ(Tie(ParseProcessMode(c.args, c.program)), Tie(c.want)) << label;
  }
}

struct LetterCase {
  ProcessModeFlags flags;
  const char* stats;          // after the entry
  const char* entry_debug;    // debug log after the entry
  const char* final_debug;    // debug log after the log start-up
  const char* final_bak;
  const char* access_prefix;  // after the log start-up
};

TEST(ProcessModeTest, InstanceLettersWithTheirPrecedence) {
  const LetterCase cases[] = {
      {{}, "Kavrix_Stats", "WAPDEBUG.LOG", "WAPDEBUG.LOG", "WAPDEBUG.BAK", "TOLVA-"},
      {{0, 0, 0, 1, 0}, "Krvrix_Stats", "WRPDEBUG.LOG", "WRPDEBUG.LOG", "WRPDEBUG.BAK", "TRLVA-"},
      {{1, 0, 0, 0, 0}, "Kdvrix_Stats", "WDPDEBUG.LOG", "WDPDEBUG.LOG", "WDPDEBUG.BAK", "TDLVA-"},
      {{1, 1, 0, 0, 0}, "Kdvrix_Stats", "WDPDEBUG.LOG", "WDPDEBUG.LOG", "WDPDEBUG.BAK", "TDLVA-"},
      // Both: D wins for the area, R for the logs.
      {{1, 0, 0, 1, 0}, "Kdvrix_Stats", "WDPDEBUG.LOG", "WRPDEBUG.LOG", "WRPDEBUG.BAK", "TRLVA-"},
      {{0, 0, 1, 0, 1}, "Kavrix_Stats", "WAPDEBUG.LOG", "WAPDEBUG.LOG", "WAPDEBUG.BAK", "TOLVA-"},
  };
  for (const LetterCase& c : cases) {
    SCOPED_TRACE(c.final_debug);
    InstanceNames names;
    ApplyEntryLetters(c.flags, names);
    EXPECT_EQ(names.stats_area, c.stats);
    EXPECT_EQ(names.debug_log, c.entry_debug);
    ApplyLogLetters(c.flags, names);
    EXPECT_EQ(names.stats_area, c.stats);
    EXPECT_EQ(names.debug_log, c.final_debug);
    EXPECT_EQ(names.debug_bak, c.final_bak);
    EXPECT_EQ(names.access_prefix, c.access_prefix);
  }
}

}  // namespace
