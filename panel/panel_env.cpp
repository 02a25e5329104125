// The panel's default message sink and program starter.
#include "panel/panel_env.h"

#include <cstdio>

#include "platform/spawn.h"

namespace panel {

void MessageToStderr(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

bool SpawnProgram(const std::string& path, const std::vector<std::string>& args) {
  return plat::SpawnDetached(path, args);
}

}  // namespace panel
