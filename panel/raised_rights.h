// Whether the panel runs with rights raised for another account, and the
// owner of its program directory: a panel raised that way writes its
// settings file only when the file is the directory owner's own and no
// symbolic link (see SettingsFile::GuardForRaisedRights). Any thread; no state.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

namespace panel {

// True when the effective user is root while the real user is another one,
// or when pkexec or sudo started the panel as root for another account (they
// leave that account's uid in PKEXEC_UID or SUDO_UID); null texts are unset.
bool IsRaised(uid_t euid, uid_t uid, const char* pkexec_uid, const char* sudo_uid);

// IsRaised for this process.
bool RunsWithRaisedRights();

// The owner of the directory, or nullopt when it cannot be read.
std::optional<uid_t> DirectoryOwner(const std::string& dir);

}  // namespace panel
