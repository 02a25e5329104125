// Whole-file replacement for the files the panel owns (the service record and
// the systemd unit): the text goes to a temporary file beside the target, which
// is then renamed over it, so a reader sees the old file or the new one, never
// half of one.
#pragma once
#include <string>
#include <sys/types.h>

namespace panel {

// Writes text as path with the given mode: 0, or the system's error number.
int ReplaceFile(const std::string& path, const std::string& text, mode_t mode);

}  // namespace panel
