// KAVRIXS and its build variants: the gateway program.
#include <cstdio>
#include <unistd.h>

#include "gateway/app/entry.h"

int main(int argc, char** argv) {
  const int code = GatewayMain(argc, argv);
  fflush(stdout);
  fflush(stderr);
  // _exit: threads that outlived the stop wait must not race static destructors.
  _exit(code);
}
