// KAVRIXS and its build variants: the gateway program.
#include <cstdio>
#include <unistd.h>

#include "gateway/app/entry.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Before anything else, and so before any thread exists (the sanitizers'
  // and libraries' among them): every thread inherits the mask, and only the
  // main loop takes a stop signal.
  plat::BlockConsoleSignals();
  const int code = GatewayMain(argc, argv);
  fflush(stdout);
  fflush(stderr);
  // _exit: threads that outlived the stop wait must not race static destructors.
  _exit(code);
}
