// LocalServiceControl: the record file and the host process. The record is
// "Key=Value" lines, rewritten whole through a temporary file. A host is alive
// when /proc/<pid>/stat shows the recorded start time and a living state and
// /proc/<pid>/exe is the recorded host program; for a raised panel, when its
// real user is the directory's owner and /proc/<pid>/exe is the very file
// KAVRIXNT of the directory opened (same device and inode).
#include "panel/local_service.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// True while pid is the process started at start time and has not ended.
bool Living(pid_t pid, uint64_t start) {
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
  return true;
}

// True while pid is the process started at start time and still runs program.
bool HostAlive(pid_t pid, uint64_t start, const std::string& program) {
  if (!Living(pid, start)) return false;
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  const std::string want = RealPath(program);
  return exe == want || exe == want + " (deleted)";
}

// The real user of pid (the first figure of the "Uid:" line of its status).
bool RealUser(pid_t pid, uid_t& uid) {
  std::string text;
  if (!plat::ReadWholeFile("/proc/" + std::to_string(pid) + "/status", text)) return false;
  const size_t at = text.find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view rest(text);
  rest.remove_prefix(at + 5);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  uint64_t number = 0;
  if (!ParseNumber(rest.substr(0, rest.find_first_of("\t \n")), number) || number > UINT32_MAX) return false;
  uid = static_cast<uid_t>(number);
  return true;
}

// True while pid is the process started at start time, its real user is
// owner and it runs the host of the directory dirfd: /proc/<pid>/exe (the
// file the process was started from, as the kernel holds it) is the file
// that the directory's entry KAVRIXNT names, a regular file and no link. The
// host runs the gateway as its child and keeps running KAVRIXNT itself, so a
// host whose program was replaced since its start is not recognised (its
// gateway still stops on the stop request of its statistics area).
bool OwnersHostAlive(pid_t pid, uint64_t start, uid_t owner, int dirfd) {
  if (!Living(pid, start)) return false;
  uid_t real = 0;
  if (!RealUser(pid, real) || real != owner) return false;
  struct stat host {}, exe {};
  if (fstatat(dirfd, kServiceHostProgram, &host, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(host.st_mode)) return false;
  if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return false;
  return exe.st_dev == host.st_dev && exe.st_ino == host.st_ino;
}

// Sends SIGTERM to pid while alive() holds. The process is held through a
// pidfd taken before the check, so that a process that ends and whose pid is
// taken by another meanwhile is the one signalled (in vain), never the other.
bool Terminate(pid_t pid, const std::function<bool()>& alive) {
  if (pid <= 0) return false;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // A system without pidfds: the check, then the signal.
    if (errno == ESRCH) return false;
    return alive() && kill(pid, SIGTERM) == 0;
  }
  const bool sent = alive() && syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0;
  close(fd);
  return sent;
}

// The environment of a host started for owner: a search path and the
// account's home and names, nothing of the panel's.
std::vector<std::string> HostEnvironment(uid_t owner) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(owner, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    env.push_back(std::string("HOME=") + (found->pw_dir && *found->pw_dir ? found->pw_dir : "/"));
    env.push_back(std::string("USER=") + found->pw_name);
    env.push_back(std::string("LOGNAME=") + found->pw_name);
  } else {
    env.push_back("HOME=/");
  }
  return env;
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

bool LocalServiceControl::Raised() const { return rule_.owner.has_value(); }

bool LocalServiceControl::ReadRecord(ServiceRecord& record) {
  std::string text;
  if (Raised()) {
    // Read as it is written: in the directory opened, no link followed, and
    // only when the directory's owner owns it.
    plat::KeptReplaceTarget target;
    return plat::ExamineKeptReplace(record_path_, rule_, target, &text) == 0 && target.exists &&
           ParseServiceRecord(text, record);
  }
  return plat::ReadWholeFile(record_path_, text) && ParseServiceRecord(text, record);
}

bool LocalServiceControl::Alive(const ServiceRecord& record) {
  if (!Raised()) return HostAlive(record.pid, record.pid_start, record.config.program_path);
  return rule_.dir && OwnersHostAlive(record.pid, record.pid_start, *rule_.owner, rule_.dir->fd());
}

bool LocalServiceControl::CanManage() {
  return access(program_dir_.empty() ? "." : program_dir_.c_str(), W_OK) == 0;
}

bool LocalServiceControl::Exists() {
  if (Raised() && rule_.dir) {
    struct stat st {};
    return fstatat(rule_.dir->fd(), kServiceRecordFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return plat::FileExists(record_path_);
}

int LocalServiceControl::CreateOrReconfigure(const ServiceConfig& config) {
  if (config.program_path.empty() || HasControl(config.program_path) || HasControl(config.name) ||
      HasControl(config.display_name))
    return EINVAL;
  ServiceRecord record;
  ServiceRecord old;
  if (ReadRecord(old) && Alive(old)) {
    record.pid = old.pid;
    record.pid_start = old.pid_start;
  }
  record.config = config;
  return ReplaceFile(record_path_, FormatServiceRecord(record), 0644, rule_);
}

bool LocalServiceControl::Start() {
  ServiceRecord record;
  if (!ReadRecord(record)) return false;
  if (Alive(record)) return false;
  pid_t pid = 0;
  if (Raised()) {
    // The record is the owner's to write, so what it names runs with the
    // owner's rights only, as the systemd unit runs the gateway.
    if (!rule_.group) return false;
    const plat::SpawnAccount owner{*rule_.owner, *rule_.group, HostEnvironment(*rule_.owner)};
    if (!plat::SpawnDetachedAs(record.config.program_path, {}, owner, &pid)) return false;
  } else if (!plat::SpawnDetached(record.config.program_path, {}, &pid)) {
    return false;
  }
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
  if (!ReadRecord(record)) return false;
  return Terminate(record.pid, [&] { return Alive(record); });
}

bool LocalServiceControl::Delete() { return plat::RemoveKept(record_path_, rule_) == 0; }

ServiceState LocalServiceControl::State() {
  return HostPid() != 0 ? ServiceState::kRunning : ServiceState::kStopped;
}

pid_t LocalServiceControl::HostPid() {
  ServiceRecord record;
  if (!ReadRecord(record) || !Alive(record)) return 0;
  return record.pid;
}

}  // namespace panel
