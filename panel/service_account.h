// Who the installed service runs as, and whether its program directory is
// safe to run from. The service runs the gateway as the program directory's
// owner and group, and may write only that directory and the configured
// report directory. Installing is refused when an account other than that
// owner and root could change what the service runs: the directory itself, a
// directory above it, or one of the programs in it.
#pragma once
#include <sys/types.h>

#include <string>

#include "panel/service_control.h"

namespace panel {

// Fills config's account (user, group) and the paths the service writes and
// reads (from the directory and TOLVA.INI): "" on success, otherwise the
// message that says why the service is not installed.
std::string PrepareServiceAccount(const std::string& program_dir, ServiceConfig& config);

// "" when program_dir (with its trailing "/"), every directory above it and
// the programs present in it can be changed only by owner_uid and root;
// otherwise the first path that can, with the reason.
std::string UnsafeProgramPath(const std::string& program_dir, uid_t owner_uid);

}  // namespace panel
