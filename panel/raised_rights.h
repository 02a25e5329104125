// Whether the panel runs with rights raised for another account, and the
// owner of its program directory: a panel raised that way opens the directory
// once at start and writes a file of it (the settings file, the user file,
// the service record) only inside the directory opened, only when the file is
// the directory owner's own and no symbolic link, and gives a file it creates
// to that owner (RaisedRule; SettingsFile::GuardForRaisedRights). Any thread;
// no state.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/kept_replace.h"

namespace panel {

// True when the effective user is root while the real user is another one,
// or when pkexec or sudo started the panel as root for another account (they
// leave that account's uid in PKEXEC_UID or SUDO_UID); null texts are unset.
bool IsRaised(uid_t euid, uid_t uid, const char* pkexec_uid, const char* sudo_uid);

// IsRaised for this process.
bool RunsWithRaisedRights();

// The owner of the directory, or nullopt when it cannot be read.
std::optional<uid_t> DirectoryOwner(const std::string& dir);

// The rule of a raised panel's writes in dir: dir is opened now and every
// write of the rule is made inside the directory opened (a link or another
// directory put in its place later is never written to), no symbolic link
// followed, the file the directory owner's own, a new file given to the
// directory's owner and group (taken from the opened directory). A directory
// that cannot be opened has no owner to match: every existing file is refused
// then, and no file is created or removed.
plat::KeptReplaceRule RaisedRule(const std::string& dir);

// RaisedRule(dir) when this process runs with raised rights, else no rule.
plat::KeptReplaceRule WriteRuleFor(const std::string& dir);

}  // namespace panel
