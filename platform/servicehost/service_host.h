// KAVRIXNT, the service host: runs the first gateway program present in its
// own directory (KAVRIXS64, KAVRIXS, KAVRIXS-WTLS) without arguments, passes
// every stop signal it gets (SIGTERM, SIGINT, SIGHUP, SIGQUIT) on to it, waits
// for it and ends with its exit status. Single-threaded: the stop signals and
// the child's end are taken synchronously with sigtimedwait.
#pragma once
#include <string>

namespace servicehost {

// Host exit status when no gateway program can be started.
inline constexpr int kNoGatewayStatus = 255;

// The gateway program the host runs from program_dir (with its trailing
// "/"): its full path, "" when none is present.
std::string ChooseGatewayProgram(const std::string& program_dir);

// Runs the host; returns the gateway's exit status (128 + the signal number
// when a signal ended it), kNoGatewayStatus when none could be started.
int RunServiceHost(const std::string& program_dir);

}  // namespace servicehost
