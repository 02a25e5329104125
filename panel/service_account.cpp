// The service's account and the safety check of its program directory.
#include "panel/service_account.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/ini_file.h"
#include "platform/owned_name.h"

namespace panel {
namespace {

// Directory texts of TOLVA.INI hold at most 260 characters.
constexpr size_t kDirSize = 261;

// Programs of the directory that the service, the gateway or the panel run.
std::vector<std::string> ProgramNames() {
  std::vector<std::string> names = {kServiceHostProgram, kFirewallProgram, "tolvalog"};
  for (const char* program : kGatewayPrograms) names.push_back(program);
  return names;
}

bool Trusted(uid_t uid, uid_t owner) { return uid == 0 || uid == owner; }

std::string Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A name fit for a unit line, else "".
std::string UnitName(const char* name) {
  if (!name || !*name) return "";
  for (const char* p = name; *p; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return "";
  }
  return name;
}

std::string UserOf(uid_t uid) {
  std::string name = UnitName(plat::AccountName(uid).c_str());
  return name.empty() ? std::to_string(uid) : name;
}

std::string GroupOf(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) {
    std::string name = UnitName(found->gr_name);
    if (!name.empty()) return name;
  }
  return std::to_string(gid);
}

// A configured absolute directory, resolved when it exists, without a
// trailing "/"; "" for an empty or relative value.
std::string ConfiguredDirectory(const plat::IniFile& ini, const char* key) {
  std::string dir = ini.Get("TOLVA", key, "", kDirSize);
  if (dir.empty() || dir[0] != '/') return "";
  const std::string real = Resolved(dir);
  if (!real.empty()) dir = real;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool Within(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir == "/" || path[dir.size()] == '/'));
}

}  // namespace

std::string UnsafeProgramPath(const std::string& program_dir, uid_t owner) {
  const std::string dir = Resolved(program_dir);
  if (dir.empty()) return program_dir + " cannot be found";
  // From the program directory up to "/": each directory must belong to the
  // owner or root and be writable by nobody else. A directory above with the
  // sticky bit (as /tmp) lets others add entries but not rename or remove the
  // one on the way, which was found to belong to the owner or root.
  std::string path = dir;
  bool above = false;
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + " cannot be examined";
    if (!Trusted(st.st_uid, owner)) return path + " belongs to another account";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(above && (st.st_mode & S_ISVTX)))
      return path + " can be written by other accounts";
    if (path == "/") break;
    path = ParentOf(path);
    above = true;
  }
  const std::string prefix = dir == "/" ? dir : dir + "/";
  for (const std::string& name : ProgramNames()) {
    const std::string program = prefix + name;
    struct stat st;
    if (lstat(program.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return program + " cannot be examined";
    }
    if (S_ISLNK(st.st_mode)) return program + " is a symbolic link";
    if (!S_ISREG(st.st_mode)) return program + " is not a regular file";
    if (!Trusted(st.st_uid, owner)) return program + " belongs to another account";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return program + " can be written by other accounts";
  }
  return "";
}

std::string PrepareServiceAccount(const std::string& program_dir, ServiceConfig& config) {
  const std::string dir = Resolved(program_dir);
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) != 0) return "The service is not installed: " + program_dir + " cannot be found.";
  if (std::string why = UnsafeProgramPath(dir, st.st_uid); !why.empty()) {
    return "The service is not installed: " + why +
           ". The service runs the programs of this directory, so only the directory's owner and root "
           "may be able to change the directory, the directories above it and its programs.";
  }
  config.user = UserOf(st.st_uid);
  config.group = GroupOf(st.st_gid);
  config.write_paths = {dir};
  config.read_paths.clear();
  plat::IniFile ini;
  ini.Load((dir == "/" ? dir : dir + "/") + "TOLVA.INI");
  // The log indexer, started by the gateway, writes the report directory.
  const std::string reports = ConfiguredDirectory(ini, "ReportDirectory");
  if (!reports.empty() && !Within(reports, dir)) config.write_paths.push_back("-" + reports);
  const std::string logs = ConfiguredDirectory(ini, "LogDirectory");
  if (!logs.empty() && !Within(logs, dir)) config.read_paths.push_back(logs);
  return "";
}

}  // namespace panel
