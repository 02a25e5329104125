// The panel's removal run: "-REMOVESERVICE" or "/REMOVESERVICE" anywhere on
// the command line, in any case, stops the gateway and removes the service
// without showing any window (no display is needed).
#pragma once
#include "panel/panel_env.h"

namespace panel {

// True when the arguments after the program name, joined by blanks, hold
// "-REMOVESERVICE" or "/REMOVESERVICE" in any case.
bool IsRemoveServiceRun(int argc, const char* const* argv);

// StopGateway, then RemoveGatewayService; "Service removal failed!" when the
// removal fails. The run's exit code: 0 in both cases.
int RunRemoveService(PanelEnv& env);

}  // namespace panel
