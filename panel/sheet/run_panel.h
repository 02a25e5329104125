// The control panel's window run: the administrator check, then the property
// sheet with its six pages until the operator closes it. main calls it after
// the removal run has been ruled out, so nothing of Qt is loaded before.
#pragma once
#include <QIcon>

#include "panel/panel_env.h"

namespace kavrixcp {

// Runs the panel over env: the process's exit code (0 after the sheet
// closes, 255 without the right to manage the service or without a display).
int RunPanel(int argc, char** argv, panel::PanelEnv& env);

// The program's icon in its sizes, from the resources built into KAVRIXCP
// (an empty icon in a program without them).
QIcon ProgramIcon();

// The removal run's message: on standard error, and in a message box (stop
// icon) when a display is present.
void ShowRemovalMessage(const std::string& text);

}  // namespace kavrixcp
