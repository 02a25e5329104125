// Whole-file replacement for the files the panel owns (the user file, the
// service record and the systemd unit): the text goes to a temporary file
// beside the target, which is then renamed over it, so a reader sees the old
// file or the new one, never half of one. The new file keeps the old one's
// owner and group; a panel with raised rights passes its rule (RaisedRule in
// raised_rights.h), so that a file it writes in the program directory stays
// the directory owner's and is never written through a symbolic link.
#pragma once
#include <string>
#include <sys/types.h>

#include "platform/kept_replace.h"

namespace panel {

// Writes text as path with the given mode under rule (see
// plat::KeptReplaceRule): 0, or the system's error number (ELOOP: a symbolic
// link, EPERM: another owner, under a rule).
int ReplaceFile(const std::string& path, const std::string& text, mode_t mode,
                const plat::KeptReplaceRule& rule = {});

}  // namespace panel
