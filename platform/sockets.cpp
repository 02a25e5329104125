// Shared socket holders and the waking close used by stop functions.
#include "platform/sockets.h"

#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace plat
