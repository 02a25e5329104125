// KAVRIXCP, the operators' control panel. The removal run needs no display and
// ends here; every other start opens the property sheet.
#include <cstdio>

#include "panel/remove_service_run.h"
#include "panel/service_control.h"
#include "platform/program_dir.h"

int main(int argc, char** argv) {
  const std::string dir = plat::ProgramDir();
  if (panel::IsRemoveServiceRun(argc, argv)) {
    std::unique_ptr<panel::ServiceControl> service = panel::MakeServiceControl(dir);
    panel::PanelEnv env(dir, *service);
    return panel::RunRemoveService(env);
  }
  // The property sheet starts here once this program carries its window.
  std::fputs("KAVRIXCP: the control panel window is not built into this program\n", stderr);
  return 1;
}
