// The service under systemd: the unit file KAVRIX.service, whose ExecStart
// runs the service host, driven by systemctl with argument vectors. The unit
// path and the systemctl program are injectable so that tests neither write
// the system's unit directory nor talk to a running manager.
#pragma once
#include <string>

#include "panel/service_control.h"

namespace panel {

inline constexpr char kSystemdUnitPath[] = "/etc/systemd/system/KAVRIX.service";
inline constexpr char kSystemctlPath[] = "/usr/bin/systemctl";
// The unit's descriptor limit (LimitNOFILE=, soft and hard).
inline constexpr unsigned kServiceDescriptorLimit = 65536;

// The unit's text for config; "" when the program path or a directory cannot
// be written into a unit (a control character in it), or when the config
// names no account or no directory to write.
std::string SystemdUnitText(const ServiceConfig& config);

class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(std::string unit_path = kSystemdUnitPath,
                                 std::string systemctl = kSystemctlPath);
  // True when the unit directory is writable (root for the system's directory).
  bool CanManage() override;
  // True when the unit file exists.
  bool Exists() override;
  // Writes the unit, reloads the manager and enables the unit (those two
  // results are passed over): 0, or the error of the unit write.
  int CreateOrReconfigure(const ServiceConfig& config) override;
  bool Start() override;     // systemctl start --no-block
  bool SendStop() override;  // systemctl stop --no-block
  // Disables the unit, removes its file and reloads the manager.
  bool Delete() override;
  // ActiveState: activating, active/reloading, deactivating, anything else.
  ServiceState State() override;

 private:
  int Systemctl(std::initializer_list<std::string> args, std::string* out = nullptr);

  std::string unit_path_;
  std::string unit_name_;
  std::string systemctl_;
};

}  // namespace panel
