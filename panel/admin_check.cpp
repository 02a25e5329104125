// The administrator check and the pkexec path.
#include "panel/admin_check.h"

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/spawn.h"

namespace panel {

// Worked example: display ":0", no XAUTHORITY, self "/opt/k/KAVRIXCP" and args {"-s"} give
// {"/usr/bin/env", "DISPLAY=:0", "/opt/k/KAVRIXCP", "-s"}; an empty display or xauthority adds no
// entry at all rather than an empty assignment.
std::vector<std::string> ElevationArgs(const Elevation& elevation) {
  std::vector<std::string> args = {"/usr/bin/env"};
  if (!elevation.display.empty()) args.push_back("DISPLAY=" + elevation.display);
  if (!elevation.xauthority.empty()) args.push_back("XAUTHORITY=" + elevation.xauthority);
  args.push_back(elevation.self);
  args.insert(args.end(), elevation.args.begin(), elevation.args.end());
  return args;
}

// The refusal is shown when pkexec is absent, when the answer is No or Cancel, or when the raised
// copy cannot be started; every path except the first return gives the same exit code.
int CheckAdministrator(PanelEnv& env, Prompter& prompter, const Elevation& elevation) {
  if (env.service->CanManage()) return -1;
  if (!elevation.pkexec.empty()) {
    Message question;
    question.text = kAdminQuestion;
    question.icon = MessageIcon::kQuestion;
    question.buttons = MessageButtons::kYesNoCancel;
    question.default_answer = MessageAnswer::kYes;
    // After a Yes and a successful start this copy ends at once, without the refusal, and leaves
    // the work to the raised copy.
    if (prompter.Ask(question) == MessageAnswer::kYes &&
        elevation.start_and_wait(elevation.pkexec, ElevationArgs(elevation), kElevationWaitMs))
      return kNoRightsExitCode;
  }
  Message refusal;
  refusal.text = kAdminRequired;
  refusal.icon = MessageIcon::kError;
  // Only the act of showing matters here, so the answer is ignored.
  prompter.Ask(refusal);
  return kNoRightsExitCode;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  // The test is <= so that the entry after the last colon is looked at too; an empty PATH still
  // gives one empty entry, which is skipped.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Worked example: for "/usr/bin:/bin" the colon at 8 gives "/usr/bin" and pos 9; then find
    // gives npos, so the entry is "/bin" and pos becomes 14, which ends the loop.
    pos = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
    if (dir.empty() || dir[0] != '/') continue;  // only absolute directories
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// This returns true even when the wait runs out. Polling with WNOHANG every 50 ms reaps a copy
// that ends in time, and the unsigned subtraction keeps working across a wrap of the tick counter.
bool StartAndWait(const std::string& path, const std::vector<std::string>& args, uint32_t wait_ms) {
  pid_t pid = 0;
  if (!plat::SpawnDetached(path, args, &pid)) return false;
  const uint32_t start = plat::TickMs();
  while (plat::TickMs() - start < wait_ms) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    plat::SleepMs(50);
  }
  return true;
}

}  // namespace panel
