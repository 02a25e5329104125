// ReplaceFile over plat::ReplaceFileKept, with the mode the caller names.
#include "panel/replace_file.h"

namespace panel {

int ReplaceFile(const std::string& path, const std::string& text, mode_t mode, const plat::KeptReplaceRule& rule) {
  return plat::ReplaceFileKept(path, text, mode, false, rule);
}

}  // namespace panel
