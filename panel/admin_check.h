// The panel's check for the right to manage the service before it opens its
// window. Without that right it offers to start itself again with raised
// rights through pkexec (when the machine has it) and ends either way, so
// only a panel that may change the service edits anything.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "panel/panel_env.h"
#include "panel/prompter.h"

namespace panel {

inline constexpr char kAdminQuestion[] =
    "Administrator rights are required for service installation or modification.\r\n\r\n"
    "If you continue, Windows will ask you to confirm that you will allow this application to assume "
    "administrator rights to perform this task.\r\n\r\nDo you wish to continue?";
inline constexpr char kAdminRequired[] = "Administrator rights are required for service installation or modification.";
// Longest wait for the raised copy before this one ends.
inline constexpr uint32_t kElevationWaitMs = 5000;
// Exit code of a panel that ends for want of rights (-1).
inline constexpr int kNoRightsExitCode = 255;

// Starts path with argv {path, args...} and waits for it at most wait_ms:
// false when it could not be started.
using StartAndWaitFn =
    std::function<bool(const std::string& path, const std::vector<std::string>& args, uint32_t wait_ms)>;

struct Elevation {
  std::string pkexec;           // full path of pkexec, "" when the machine has none
  std::string self;             // full path of this program
  std::vector<std::string> args;  // this run's arguments, program name left out
  std::string display;          // DISPLAY of this run ("" when unset)
  std::string xauthority;       // XAUTHORITY of this run ("" when unset)
  StartAndWaitFn start_and_wait;
};

// The arguments given to pkexec: pkexec clears the environment, so the copy
// gets the display through env(1): "/usr/bin/env", "DISPLAY=...",
// "XAUTHORITY=..." (each only when set), self, args...
std::vector<std::string> ElevationArgs(const Elevation& elevation);

// -1 when this process may manage the service (the window opens); otherwise
// the exit code after the question, the raised copy or the refusal (255).
int CheckAdministrator(PanelEnv& env, Prompter& prompter, const Elevation& elevation);

// The full path of name in a directory of PATH, "" when none holds it as an
// executable file.
std::string FindOnPath(const std::string& name);

// StartAndWaitFn of the machine: started detached, reaped when it ends within
// the wait.
bool StartAndWait(const std::string& path, const std::vector<std::string>& args, uint32_t wait_ms);

}  // namespace panel
