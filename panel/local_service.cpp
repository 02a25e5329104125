// LocalServiceControl: the record file and the host process. The record is
// "Key=Value" lines, rewritten whole through a temporary file. A host is alive
// when /proc/<pid>/stat shows the recorded start time and a living state and
// /proc/<pid>/exe is the recorded host program.
#include "panel/local_service.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "panel/replace_file.h"
#include "platform/files.h"
#include "platform/spawn.h"

namespace panel {
namespace {

bool ParseNumber(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool HasControl(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// State letter and start time (fields 3 and 22) of /proc/<pid>/stat.
bool ProcessStat(pid_t pid, char& state, uint64_t& start) {
  std::string text;
  if (!plat::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  size_t paren = text.rfind(')');  // the command name may hold blanks and ')'
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  std::string_view rest(text);
  rest.remove_prefix(paren + 2);
  state = rest[0];
  // Field 3 is rest's first word; field 22 is its twentieth.
  for (int field = 3; field < 22; ++field) {
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    rest.remove_prefix(blank + 1);
  }
  return ParseNumber(rest.substr(0, rest.find(' ')), start);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// True while pid is the process started at start time and still runs program.
bool HostAlive(pid_t pid, uint64_t start, const std::string& program) {
  if (pid <= 0) return false;
  char state = 0;
  uint64_t now_start = 0;
  if (!ProcessStat(pid, state, now_start) || now_start != start) return false;
  if (state == 'Z' || state == 'X' || state == 'x') {
    // Our host, ended: when it is this process's child, collect it.
    int status;
    waitpid(pid, &status, WNOHANG);
    return false;
  }
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  const std::string want = RealPath(program);
  return exe == want || exe == want + " (deleted)";
}

}  // namespace

std::string FormatServiceRecord(const ServiceRecord& record) {
  std::string text;
  text += "Name=" + record.config.name + "\n";
  text += "DisplayName=" + record.config.display_name + "\n";
  text += "Program=" + record.config.program_path + "\n";
  text += std::string("StartType=") + (record.config.auto_start ? "Automatic" : "Manual") + "\n";
  text += "Pid=" + std::to_string(record.pid) + "\n";
  text += "PidStart=" + std::to_string(record.pid_start) + "\n";
  return text;
}

bool ParseServiceRecord(const std::string& text, ServiceRecord& record) {
  if (text.size() > kServiceRecordLimit) return false;
  ServiceRecord r;
  r.config.name.clear();
  r.config.display_name.clear();
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    uint64_t number = 0;
    if (key == "Name") {
      r.config.name = value;
    } else if (key == "DisplayName") {
      r.config.display_name = value;
    } else if (key == "Program") {
      r.config.program_path = value;
    } else if (key == "StartType") {
      r.config.auto_start = value == "Automatic";
    } else if (key == "Pid") {
      if (!ParseNumber(value, number) || number > INT_MAX) return false;
      r.pid = static_cast<pid_t>(number);
    } else if (key == "PidStart") {
      if (!ParseNumber(value, number)) return false;
      r.pid_start = number;
    }
  }
  if (r.config.program_path.empty()) return false;
  record = std::move(r);
  return true;
}

LocalServiceControl::LocalServiceControl(std::string program_dir, plat::KeptReplaceRule rule)
    : program_dir_(std::move(program_dir)), record_path_(program_dir_ + kServiceRecordFile), rule_(rule) {}

bool LocalServiceControl::ReadRecord(ServiceRecord& record) {
  std::string text;
  return plat::ReadWholeFile(record_path_, text) && ParseServiceRecord(text, record);
}

bool LocalServiceControl::CanManage() {
  return access(program_dir_.empty() ? "." : program_dir_.c_str(), W_OK) == 0;
}

bool LocalServiceControl::Exists() { return plat::FileExists(record_path_); }

int LocalServiceControl::CreateOrReconfigure(const ServiceConfig& config) {
  if (config.program_path.empty() || HasControl(config.program_path) || HasControl(config.name) ||
      HasControl(config.display_name))
    return EINVAL;
  ServiceRecord record;
  ServiceRecord old;
  if (ReadRecord(old) && HostAlive(old.pid, old.pid_start, old.config.program_path)) {
    record.pid = old.pid;
    record.pid_start = old.pid_start;
  }
  record.config = config;
  return ReplaceFile(record_path_, FormatServiceRecord(record), 0644, rule_);
}

bool LocalServiceControl::Start() {
  ServiceRecord record;
  if (!ReadRecord(record)) return false;
  if (HostAlive(record.pid, record.pid_start, record.config.program_path)) return false;
  pid_t pid = 0;
  if (!plat::SpawnDetached(record.config.program_path, {}, &pid)) return false;
  char state = 0;
  uint64_t start = 0;
  if (!ProcessStat(pid, state, start)) start = 0;
  record.pid = pid;
  record.pid_start = start;
  if (ReplaceFile(record_path_, FormatServiceRecord(record), 0644, rule_) != 0) {
    // A host that the record does not know could never be stopped by the panel.
    kill(pid, SIGTERM);
    return false;
  }
  return true;
}

bool LocalServiceControl::SendStop() {
  ServiceRecord record;
  if (!ReadRecord(record) || !HostAlive(record.pid, record.pid_start, record.config.program_path))
    return false;
  return kill(record.pid, SIGTERM) == 0;
}

bool LocalServiceControl::Delete() { return plat::RemoveKept(record_path_, rule_) == 0; }

ServiceState LocalServiceControl::State() {
  return HostPid() != 0 ? ServiceState::kRunning : ServiceState::kStopped;
}

pid_t LocalServiceControl::HostPid() {
  ServiceRecord record;
  if (!ReadRecord(record) || !HostAlive(record.pid, record.pid_start, record.config.program_path)) return 0;
  return record.pid;
}

}  // namespace panel
