// Process mode flags, instance names and the stop flag.
#include "gateway/core/process_state.h"

#include "gateway/core/text_util.h"
#include "platform/ascii_case.h"

std::atomic<uint32_t> StopFlag{0};

namespace {

ProcessModeFlags mode_flags;
InstanceNames instance_names;

}  // namespace

const ProcessModeFlags& ProcessMode() { return mode_flags; }
InstanceNames& Names() { return instance_names; }
void SetProcessMode(const ProcessModeFlags& flags) { mode_flags = flags; }

ProcessModeFlags ParseProcessMode(const std::vector<std::string>& args, const std::string& program_path) {
  ProcessModeFlags f;
  for (const std::string& arg : args) {
    // Anything shorter than two characters or not led by '/' or '-' is skipped, and an unknown
    // word selects nothing, so a lone "-" or "/FOO" leaves the flags unchanged.
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    const std::string word = arg.substr(1);
    if (plat::EqualsNoCase(word, "WTLSONLY")) {
      // WTLSONLY sets WDPOnly as well, so every WDP-only test also holds for a WTLS-only instance.
      f.WDPOnly = 1;
      f.WTLSOnly = 1;
    } else if (plat::EqualsNoCase(word, "WDPONLY")) {
      f.WDPOnly = 1;
    } else if (plat::EqualsNoCase(word, "NOWDP")) {
      f.NoWDP = 1;
    } else if (plat::EqualsNoCase(word, "RADIUSONLY")) {
      f.RadiusOnly = 1;
    } else if (plat::EqualsNoCase(word, "NORADIUS")) {
      f.NoRadius = 1;
    }
  }
  // Only the part after the last '/' is searched, so a directory called "x-radius" in the path
  // selects nothing.
  const size_t slash = program_path.rfind('/');
  const std::string file_name = slash == std::string::npos ? program_path : program_path.substr(slash + 1);
  if (StrIStr(file_name.c_str(), "-radius")) f.RadiusOnly = 1;
  return f;
}

void ApplyModeLetter(std::string& name, char letter) {
  // A name shorter than two characters is left as it is; "WAPDEBUG.LOG" with 'D' becomes
  // "WDPDEBUG.LOG".
  if (name.size() >= 2) name[1] = letter;
}

void ApplyEntryLetters(const ProcessModeFlags& flags, InstanceNames& names) {
  if (flags.RadiusOnly) {
    ApplyModeLetter(names.stats_area, 'r');
    ApplyModeLetter(names.debug_log, 'R');
    ApplyModeLetter(names.debug_bak, 'R');
  }
  // Running after the RADIUS block, this overwrites the same character, so with both flags set the
  // names end with 'd' and 'D'.
  if (flags.WDPOnly) {
    ApplyModeLetter(names.stats_area, 'd');
    ApplyModeLetter(names.debug_log, 'D');
    ApplyModeLetter(names.debug_bak, 'D');
  }
}

void ApplyLogLetters(const ProcessModeFlags& flags, InstanceNames& names) {
  if (flags.WDPOnly) {
    ApplyModeLetter(names.debug_log, 'D');
    ApplyModeLetter(names.debug_bak, 'D');
    ApplyModeLetter(names.access_prefix, 'D');
  }
  // Running after the WDP block, this makes 'R' the letter kept when both flags are set.
  if (flags.RadiusOnly) {
    ApplyModeLetter(names.debug_log, 'R');
    ApplyModeLetter(names.debug_bak, 'R');
    ApplyModeLetter(names.access_prefix, 'R');
  }
}
