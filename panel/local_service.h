// The service without systemd: the project's own service host KAVRIXNT, run
// detached, and the record file KAVRIX.SVC in the program directory holding
// the service's configuration and the host's pid with that process's start
// time. A recorded pid counts only while that process still runs the recorded
// host program (pids are reused), so a stale record never earns a signal.
// There is no start at boot. A panel with raised rights writes the record
// under its rule (RaisedRule): it stays the directory owner's, is never
// written through a symbolic link and is written, read and removed only in
// the directory the rule opened at start. Since that owner can write the
// record, a raised panel starts the host as the owner (its user and group,
// no supplementary groups, a clean environment), and its stop signals only a
// process whose real user is the owner and that runs that directory's
// KAVRIXNT. Called on the panel's single thread.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "panel/service_control.h"
#include "platform/kept_replace.h"

namespace panel {

inline constexpr char kServiceRecordFile[] = "KAVRIX.SVC";
// Largest record file that is read; a longer one is not a record of ours.
inline constexpr size_t kServiceRecordLimit = 16384;

// The record's fields.
struct ServiceRecord {
  ServiceConfig config;
  pid_t pid = 0;             // host started last, 0 when none
  uint64_t pid_start = 0;    // its start time in clock ticks after boot
};

// The record's text, and back; Parse is false for text that is not a record.
std::string FormatServiceRecord(const ServiceRecord& record);
bool ParseServiceRecord(const std::string& text, ServiceRecord& record);

class LocalServiceControl : public ServiceControl {
 public:
  explicit LocalServiceControl(std::string program_dir, plat::KeptReplaceRule rule = {});
  // True when the program directory is writable.
  bool CanManage() override;
  // True when the record file exists.
  bool Exists() override;
  // Writes the record, keeping the pid of a running host: 0 or an error number.
  int CreateOrReconfigure(const ServiceConfig& config) override;
  // Starts the recorded host detached (a raised panel: as the directory's
  // owner) and records its pid; false when the service is missing, runs
  // already or the host cannot be started.
  bool Start() override;
  // SIGTERM to the recorded host when it still runs (see Alive).
  bool SendStop() override;
  // Removes the record file (under the rule, in the directory it opened).
  bool Delete() override;
  // Running while the recorded host lives, else stopped.
  ServiceState State() override;

  // The pid of the running host, 0 when none.
  pid_t HostPid();

 private:
  // True for a panel with raised rights (a rule with an owner).
  bool Raised() const;
  bool ReadRecord(ServiceRecord& record);
  // True while the record's host runs: the recorded process, with its start
  // time, running the recorded program; for a raised panel, running the
  // opened directory's KAVRIXNT with the owner as its real user.
  bool Alive(const ServiceRecord& record);
  std::string program_dir_;
  std::string record_path_;
  plat::KeptReplaceRule rule_;
};

}  // namespace panel
