// Shared socket holders, the waking close used by stop functions and the
// loop that sends a whole buffer.
#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

SharedSocket::~SharedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void SharedSocket::ShutdownWaking() {
  if (closing_.exchange(true)) return;
  // Unconnected UDP sockets answer ENOTCONN but their waiters still wake.
  ::shutdown(fd_, SHUT_RDWR);
}

SocketRef AdoptSocket(int fd) {
  if (fd < 0) return nullptr;
  return std::make_shared<SharedSocket>(fd);
}

void CloseWakingSocket(SocketRef& ref) {
  if (!ref) return;
  ref->ShutdownWaking();
  ref.reset();
}

bool SendAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat
