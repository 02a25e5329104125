// The removal run's command-line test and its two steps.
#include "panel/remove_service_run.h"

#include <string>

#include "panel/gateway_service.h"

namespace panel {
namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

bool IsRemoveServiceRun(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    // Joining with blanks means the word must appear within one argument, though as a substring:
    // "x-removeservicey" still matches.
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line = Upper(line);
  return line.find("-REMOVESERVICE") != std::string::npos || line.find("/REMOVESERVICE") != std::string::npos;
}

int RunRemoveService(PanelEnv& env) {
  // Removal is tried even if StopGateway fails, since its result is not checked.
  StopGateway(env);
  if (!RemoveGatewayService(env)) env.show_message("Service removal failed!");
  // The exit code is 0 whether removal failed or not.
  return 0;
}

}  // namespace panel
