// Shared socket holders, the waking close used by stop functions and the
// loop that sends a whole buffer.
#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"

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
  return PutAll(data, size, [fd](const char* bytes, size_t n) { return send(fd, bytes, n, MSG_NOSIGNAL); });
}

}  // namespace plat
