// SystemdServiceControl: the unit file and the systemctl calls. Every call of
// systemctl is an argument vector; the program path goes into ExecStart in
// systemd's own quoting, so blanks, quotes, "%" and "$" in it stay literal.
#include "panel/systemd_service.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

#include "panel/replace_file.h"
#include "panel/run_program.h"
#include "platform/files.h"

namespace panel {
namespace {

// A double-quoted word of a unit's command line: backslash and quote escaped,
// specifiers ("%") and variables ("$") doubled. Refuses control characters.
bool QuoteForUnit(const std::string& text, std::string& out) {
  out = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return true;
}

// A double-quoted path of a unit's path list: backslash and quote escaped,
// specifiers ("%") doubled (no variables are expanded there). Refuses
// control characters.
bool QuotePathForUnit(const std::string& path, std::string& out) {
  out = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return true;
}

// A user or group name of the installer's choosing: letters, digits, "_",
// "-", "." (or a number).
bool IsAccountName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// True when path (perhaps with a leading "-") lies in one of dirs.
bool UnderAny(std::string path, std::initializer_list<const char*> dirs) {
  if (!path.empty() && path[0] == '-') path.erase(0, 1);
  for (const char* dir : dirs) {
    const std::string d = dir;
    if (path == d || path.compare(0, d.size() + 1, d + "/") == 0) return true;
  }
  return false;
}

// Directories that ProtectHome= hides, and that PrivateTmp= replaces.
bool UnderHome(const std::string& path) { return UnderAny(path, {"/home", "/root", "/run/user"}); }
bool UnderTmp(const std::string& path) { return UnderAny(path, {"/tmp", "/var/tmp"}); }

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SystemdUnitText(const ServiceConfig& config) {
  std::string exec;
  if (!QuoteForUnit(config.program_path, exec)) return "";
  for (char c : config.display_name)
    if (static_cast<unsigned char>(c) < 0x20) return "";
  // Never a unit that runs the gateway as root by default.
  if (!IsAccountName(config.user) || !IsAccountName(config.group) || config.write_paths.empty()) return "";
  std::string write_paths;
  bool home = false;
  bool tmp = false;
  for (const std::string& path : config.write_paths) {
    std::string quoted;
    if (!QuotePathForUnit(path, quoted)) return "";
    write_paths += (write_paths.empty() ? "" : " ") + quoted;
    home = home || UnderHome(path);
    tmp = tmp || UnderTmp(path);
  }
  for (const std::string& path : config.read_paths) {
    home = home || UnderHome(path);
    tmp = tmp || UnderTmp(path);
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + config.display_name + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + exec + "\n";
  // Only the host gets the stop signal; it passes it on and waits for the
  // gateway, and a log indexer the gateway started may finish its run.
  text += "KillMode=process\n";
  // The gateway's own stop may take 300 s of thread wait and 5 s more.
  text += "TimeoutStopSec=330\n";
  // Each proxy connection holds a descriptor, and the proxy's cap is three
  // quarters of the descriptor limit: systemd's default soft limit of 1,024
  // would hold it at 768.
  text += "LimitNOFILE=" + std::to_string(kServiceDescriptorLimit) + "\n";
  // The gateway runs as the program directory's owner, gains no rights
  // through set-user programs, and writes only its directories, its own /tmp
  // and /dev/shm (the statistics areas).
  text += "User=" + config.user + "\n";
  text += "Group=" + config.group + "\n";
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=strict\n";
  text += "ReadWritePaths=" + write_paths + "\n";
  // Home and temporary directories stay as they are when the gateway's files
  // lie in one.
  if (!tmp) text += "PrivateTmp=yes\n";
  if (!home) text += "ProtectHome=yes\n";
  if (config.auto_start) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

SystemdServiceControl::SystemdServiceControl(std::string unit_path, std::string systemctl)
    : unit_path_(std::move(unit_path)), unit_name_(BaseOf(unit_path_)), systemctl_(std::move(systemctl)) {}

int SystemdServiceControl::Systemctl(std::initializer_list<std::string> args, std::string* out) {
  return RunProgram(systemctl_, std::vector<std::string>(args), out);
}

bool SystemdServiceControl::CanManage() { return access(DirOf(unit_path_).c_str(), W_OK) == 0; }

bool SystemdServiceControl::Exists() { return plat::FileExists(unit_path_); }

int SystemdServiceControl::CreateOrReconfigure(const ServiceConfig& config) {
  std::string text = SystemdUnitText(config);
  if (text.empty()) return EINVAL;
  int err = ReplaceFile(unit_path_, text, 0644);
  if (err != 0) return err;
  Systemctl({"daemon-reload"});
  if (config.auto_start)
    Systemctl({"enable", unit_name_});
  else
    Systemctl({"disable", unit_name_});
  return 0;
}

bool SystemdServiceControl::Start() { return Systemctl({"start", "--no-block", unit_name_}) == 0; }

bool SystemdServiceControl::SendStop() { return Systemctl({"stop", "--no-block", unit_name_}) == 0; }

bool SystemdServiceControl::Delete() {
  Systemctl({"disable", unit_name_});
  bool removed = unlink(unit_path_.c_str()) == 0 || errno == ENOENT;
  Systemctl({"daemon-reload"});
  return removed;
}

ServiceState SystemdServiceControl::State() {
  std::string out;
  if (Systemctl({"show", "-p", "ActiveState", "--value", unit_name_}, &out) != 0) return ServiceState::kStopped;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out == "activating") return ServiceState::kStartPending;
  if (out == "active" || out == "reloading") return ServiceState::kRunning;
  if (out == "deactivating") return ServiceState::kStopPending;
  return ServiceState::kStopped;
}

}  // namespace panel
