// KAVRIXCP, the operators' control panel. The removal run needs no display and
// ends here, before anything of the window system is loaded; every other
// start checks the right to manage the service and opens the property sheet.
#include <memory>

#include "panel/remove_service_run.h"
#include "panel/service_control.h"
#include "panel/sheet/run_panel.h"
#include "platform/program_dir.h"

int main(int argc, char** argv) {
  const std::string dir = plat::ProgramDir();
  std::unique_ptr<panel::ServiceControl> service = panel::MakeServiceControl(dir);
  panel::PanelEnv env(dir, *service);
  if (panel::IsRemoveServiceRun(argc, argv)) {
    env.show_message = kavrixcp::ShowRemovalMessage;
    return panel::RunRemoveService(env);
  }
  return kavrixcp::RunPanel(argc, argv, env);
}
