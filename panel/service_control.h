// The service manager as the control panel sees it: the one service "KAVRIX",
// created or reconfigured, started, asked to stop, deleted and asked for its
// state. Two backends implement it (systemd where it runs, otherwise the
// project's own service host with its record file); tests use a fake. Called on
// the panel's single thread; no locks.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/kept_replace.h"

namespace panel {

inline constexpr char kServiceName[] = "KAVRIX";
inline constexpr char kServiceDisplayName[] = "Vek.WAP Proxy Gateway Service";
inline constexpr char kServiceHostProgram[] = "KAVRIXNT";
inline constexpr char kFirewallProgram[] = "KORBELIN";
// The gateway programs the panel knows, in the order the firewall helper sees them.
inline constexpr std::array<const char*, 5> kGatewayPrograms = {
    "KAVRIXS64", "KAVRIXS64-RADIUS", "KAVRIXS", "KAVRIXS-RADIUS", "KAVRIXS-WTLS"};

enum class ServiceState { kStopped, kStartPending, kRunning, kStopPending };

// What the service is made of: own process, started with the system.
struct ServiceConfig {
  std::string name = kServiceName;
  std::string display_name = kServiceDisplayName;
  std::string program_path;  // full path of the service host, never quoted here
  bool auto_start = true;
  // The account the service runs as: names, or numbers where the system has no name.
  std::string user;
  std::string group;
  // Absolute directories the service writes, the program directory first; one
  // starting with "-" may be missing.
  std::vector<std::string> write_paths;
  // Absolute directories it reads besides the system's (the log directory).
  std::vector<std::string> read_paths;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // True when this process may create, change and delete the service.
  virtual bool CanManage() = 0;
  // True when the service is installed.
  virtual bool Exists() = 0;
  // Creates the service or rewrites the configuration of the existing one:
  // 0, or the system's error number.
  virtual int CreateOrReconfigure(const ServiceConfig& config) = 0;
  // Asks the service to start; false when it could not be asked (or runs).
  virtual bool Start() = 0;
  // Sends the stop control; false when the service was not running.
  virtual bool SendStop() = 0;
  // Removes the service; false when it could not be removed.
  virtual bool Delete() = 0;
  // Stopped for a service that does not exist or does not run.
  virtual ServiceState State() = 0;
};

// The backend for this machine: systemd when /run/systemd/system exists,
// otherwise the local service host of program_dir (with its trailing "/"),
// whose record is written under rule (the raised panel's RaisedRule, taken
// at start; none otherwise).
std::unique_ptr<ServiceControl> MakeServiceControl(const std::string& program_dir,
                                                   const plat::KeptReplaceRule& rule);

}  // namespace panel
