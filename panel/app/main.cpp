// KAVRIXCP, the operators' control panel. The removal run needs no display and
// ends here, before anything of the window system is loaded; every other
// start checks the right to manage the service and opens the property sheet.
#include <memory>

#include "panel/raised_rights.h"
#include "panel/remove_service_run.h"
#include "panel/service_control.h"
#include "panel/sheet/run_panel.h"
#include "platform/program_dir.h"

int main(int argc, char** argv) {
  const std::string dir = plat::ProgramDir();
  // A raised panel opens its program directory here, once: every later
  // write of the directory's files is made in the directory opened.
  const plat::KeptReplaceRule rule = panel::WriteRuleFor(dir);
  std::unique_ptr<panel::ServiceControl> service = panel::MakeServiceControl(dir, rule);
  panel::PanelEnv env(dir, *service);
  env.write_rule = rule;
  if (panel::IsRemoveServiceRun(argc, argv)) {
    env.show_message = kavrixcp::ShowRemovalMessage;
    return panel::RunRemoveService(env);
  }
  return kavrixcp::RunPanel(argc, argv, env);
}
