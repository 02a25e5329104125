// Kernel random bytes. Any thread; no state.
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace plat {

bool RandomBytes(void* out, size_t length) {
  auto* p = static_cast<unsigned char*>(out);
  while (length > 0) {
    const ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat
