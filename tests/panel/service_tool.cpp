// A test driver of the local service backend for the end-to-end tests:
//   panel_service_tool install DIR   InstallGatewayService (create and start)
//   panel_service_tool create DIR    create the service only
//   panel_service_tool state DIR     prints "running" or "stopped"
//   panel_service_tool stop DIR      sends the stop control
//   panel_service_tool systemd-install DIR UNIT
//                                    InstallGatewayService over the systemd
//                                    backend with the unit file UNIT and a
//                                    systemctl that does nothing (/bin/true)
// DIR is the program directory with KAVRIXNT. Exit status 0 on success.
#include <cstdio>
#include <string>

#include "panel/gateway_service.h"
#include "panel/local_service.h"
#include "panel/systemd_service.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "systemd-install") {
    std::string dir = argv[2];
    if (dir.back() != '/') dir += '/';
    panel::SystemdServiceControl service(argv[3], "/bin/true");
    panel::PanelEnv env(dir, service);
    return panel::InstallGatewayService(env) == 1 ? 0 : 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s install|create|state|stop DIR | systemd-install DIR UNIT\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  std::string dir = argv[2];
  if (dir.back() != '/') dir += '/';
  panel::LocalServiceControl service(dir);
  panel::PanelEnv env(dir, service);
  if (command == "install") return panel::InstallGatewayService(env) == 1 ? 0 : 1;
  if (command == "create") {
    panel::ServiceConfig config;
    config.program_path = dir + panel::kServiceHostProgram;
    return service.CreateOrReconfigure(config) == 0 ? 0 : 1;
  }
  if (command == "state") {
    std::puts(service.State() == panel::ServiceState::kStopped ? "stopped" : "running");
    return 0;
  }
  if (command == "stop") return service.SendStop() ? 0 : 1;
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
