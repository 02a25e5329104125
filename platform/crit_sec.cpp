// The fault of a thread entering a critical section it already holds.
#include "platform/crit_sec.h"

#include <unistd.h>

#include <cstdlib>

namespace plat {

void CritSecReentered() {
  static const char kText[] = "CritSec entered twice by one thread\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  abort();
}

}  // namespace plat
