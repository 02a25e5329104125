// Socket descriptors shared between a receiving thread and the stop function
// that must wake it. On Linux close() does not wake a thread blocked in poll,
// recv, recvfrom or accept, and the number may be reused at once; so a stop
// calls CloseWakingSocket, which shuts the socket down (waking every blocked
// caller), marks it closing and drops its reference: the descriptor itself is
// closed when the last holder lets go.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

namespace plat {

class SharedSocket {
 public:
  // Takes ownership of fd (closed by the destructor).
  explicit SharedSocket(int fd) : fd_(fd) {}
  ~SharedSocket();
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  int fd() const { return fd_; }
  // True once CloseWakingSocket has shut it down.
  bool closing() const { return closing_.load(); }
  // shutdown(SHUT_RDWR) and mark closing; later calls do nothing.
  void ShutdownWaking();

 private:
  const int fd_;
  std::atomic<bool> closing_{false};
};

using SocketRef = std::shared_ptr<SharedSocket>;

// A shared holder of fd, or null for fd < 0.
SocketRef AdoptSocket(int fd);

// Sends all size bytes on a connected socket (MSG_NOSIGNAL, EINTR retried);
// false when a send fails or sends nothing.
bool SendAll(int fd, const void* data, size_t size);

// Wakes every thread blocked on the socket, marks it closing and releases
// this reference (ref becomes null). No-op on null.
void CloseWakingSocket(SocketRef& ref);

}  // namespace plat
