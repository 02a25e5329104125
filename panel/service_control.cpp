// Picks the service backend for this machine.
#include "panel/service_control.h"

#include "panel/local_service.h"
#include "panel/systemd_service.h"
#include "platform/files.h"

namespace panel {

// The systemd backend is chosen only when /run/systemd/system exists; program_dir and rule are
// used only by the local backend.
std::unique_ptr<ServiceControl> MakeServiceControl(const std::string& program_dir,
                                                   const plat::KeptReplaceRule& rule) {
  if (plat::FileExists("/run/systemd/system")) return std::make_unique<SystemdServiceControl>();
  return std::make_unique<LocalServiceControl>(program_dir, rule);
}

}  // namespace panel
