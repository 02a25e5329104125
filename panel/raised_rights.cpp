// The raised-rights test over the process's ids and the raising programs'
// variables.
#include "panel/raised_rights.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace panel {
namespace {

// A uid named by a raising program that is not root's.
bool NamesAnotherUser(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long uid = std::strtoul(text, &end, 10);
  // Trailing text is refused, so "1000" names another user, while "0" and "1000x" do not.
  return *end == '\0' && uid != 0;
}

}  // namespace

bool IsRaised(uid_t euid, uid_t uid, const char* pkexec_uid, const char* sudo_uid) {
  // Without effective root the panel is never raised, whatever the variables say.
  if (euid != 0) return false;
  return uid != 0 || NamesAnotherUser(pkexec_uid) || NamesAnotherUser(sudo_uid);
}

bool RunsWithRaisedRights() {
  return IsRaised(geteuid(), getuid(), std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"));
}

std::optional<uid_t> DirectoryOwner(const std::string& dir) {
  struct stat st {};
  // An empty dir stats the current directory.
  if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

plat::KeptReplaceRule RaisedRule(const std::string& dir) {
  std::shared_ptr<const plat::KeptDir> opened = plat::KeptDir::Open(dir);
  struct stat st {};
  // A failed open gives uid -1, no group and no opened directory, so no owner can match.
  if (!opened || fstat(opened->fd(), &st) != 0) return {true, static_cast<uid_t>(-1), std::nullopt, nullptr};
  return {true, st.st_uid, st.st_gid, std::move(opened)};
}

plat::KeptReplaceRule WriteRuleFor(const std::string& dir) {
  return RunsWithRaisedRights() ? RaisedRule(dir) : plat::KeptReplaceRule{};
}

}  // namespace panel
