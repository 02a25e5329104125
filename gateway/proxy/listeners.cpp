// Listening sockets and accept threads of the proxy. The accept threads run
// here (one per listener) and the proxy settings thread opens and closes the
// slots; StopHttpProxy closes the first one. Each slot is an atomic shared
// reference: the accept thread waits on its own copy, so a close (a waking
// shutdown) interrupts the wait and the descriptor is closed only when the
// last reference goes. Only HTTPThreadQ's lock is taken, inside the queue.
#include "gateway/proxy/listeners.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/core/descriptor_shortage.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/profile.h"
#include "gateway/core/thread_registry.h"
#include "gateway/proxy/connection.h"
#include "gateway/proxy/connection_limits.h"
#include "platform/clock.h"
#include "platform/ipv4.h"
#include "platform/shared_slot.h"
#include "platform/sockets.h"

// Parks up to kHTTPThreadQLimit idle connection threads; HandOverConnection passes accepted
// sockets to them.
HTTPThreadQType HTTPThreadQ("HTTP", kHTTPThreadQLimit, "ThreadProcessHttpConnection");

int AddToHTTPThreadQ(HTTPThreadQType::Entry* entry) { return HTTPThreadQ.Add(entry); }
int DispatchHTTPThreadQ(int& sock) { return HTTPThreadQ.Dispatch(sock); }
void CleanHTTPThreadQ() { HTTPThreadQ.Clean(); }
void FlushHTTPThreadQ() { HTTPThreadQ.Flush(); }

namespace {

// How often SleepWhileRunning checks StopFlag, so a stop cuts a pause short within about 100 ms.
constexpr uint32_t kSleepStepMs = 100;

// One per ProxyListener; port 0 marks a closed slot for IsProxyListenerPort and ProxyListenerPort.
struct ListenerSlot {
  plat::SharedSlot<plat::SharedSocket> socket;
  std::atomic<uint16_t> port{0};
  std::atomic<uint32_t> address{0};  // bound address, network byte order; 0 = every address
  std::atomic<int> error{0};         // errno of the last failed open
};

ListenerSlot slots[kProxyListenerCount];

const char* Tag(ProxyListener listener) { return listener == kIcapListener ? "ICAPServer" : "HttpProxy"; }

void SleepWhileRunning(uint32_t ms) {
  const uint32_t start = plat::TickMs();
  while (StopFlag.load() == 0 && plat::TickMs() - start < ms) plat::SleepMs(kSleepStepMs);
}

void AcceptLoop(ProxyListener listener) {
  ListenerSlot& slot = slots[listener];
  while (StopFlag.load() == 0) {
    // The slot is reloaded on each round, so a reopened socket is used at the next round. The
    // local reference keeps the descriptor alive while poll waits on it.
    std::shared_ptr<plat::SharedSocket> socket = slot.socket.load();
    if (!socket || socket->closing()) {
      SleepWhileRunning(kAcceptIdlePauseMs);
      continue;
    }
    pollfd p{socket->fd(), POLLIN, 0};
    const int ready = poll(&p, 1, kAcceptWaitMs);
    if (StopFlag.load() != 0) break;
    // A timeout only restarts the round, which reloads the slot.
    if (ready == 0) continue;
    if (ready < 0 && errno == EINTR) continue;
    // Other poll errors, a socket being closed and error events all pause for kAcceptIdlePauseMs
    // before the slot is read again, so a dead socket does not spin the loop.
    if (ready < 0 || socket->closing() || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      SleepWhileRunning(kAcceptIdlePauseMs);
      continue;
    }
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int sock = accept4(socket->fd(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (sock < 0) {
      // Out of descriptors, the connection stays queued and the listener
      // readable: wait for descriptors to come back instead of spinning.
      if (IsDescriptorShortage(errno)) {
        ReportDescriptorShortage();
        SleepWhileRunning(kAcceptShortagePauseMs);
      }
      continue;
    }
    // The third argument is false only for the ICAP listener.
    if (!ProxyAdmitConnection(sock, peer.sin_addr.s_addr, listener != kIcapListener)) {
      close(sock);  // refused at once: no thread is spent on it
      continue;
    }
    HandOverConnection(sock);
  }
}

}  // namespace

// Backlog 5 under the P64 profile, else the system maximum.
int ProxyListenBacklog() { return kProfile == Profile::P64 ? 5 : SOMAXCONN; }

void HandOverConnection(int sock) {
  if (DispatchHTTPThreadQ(sock)) return;
  if (!StartRegisteredThread("ThreadProcessHttpConnection", [sock] { ThreadProcessHttpConnection(sock); })) {
    WriteDebugLog("Error starting thread");
    // Ends the admission that ProxyAdmitConnection granted before the socket is closed, as a
    // connection thread would when it finishes.
    ProxyConnectionEnded(sock, true);
    close(sock);
  }
}

int OpenProxyListener(ProxyListener listener, uint16_t port, const std::string& address, uint16_t* bound_port) {
  // The old socket is closed first, so after any failure below the slot stays closed.
  CloseProxyListenerSocket(listener);
  const char* tag = Tag(listener);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    slots[listener].error.store(errno);
    DebugLogf("%s:  Error opening socket", tag);
    return 0;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  int error = 0;
  // An address that does not parse is recorded as EADDRNOTAVAIL, and bind is not tried.
  if (!address.empty() && !plat::ParseIPv4(address, &local.sin_addr)) error = EADDRNOTAVAIL;
  if (error == 0 && bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) error = errno;
  if (error != 0) {
    slots[listener].error.store(error);
    DebugLogf("%s:  Error %lu from socket bind", tag, static_cast<unsigned long>(error));
    close(fd);
    return 0;
  }
  if (listen(fd, ProxyListenBacklog()) != 0) {
    slots[listener].error.store(errno);
    DebugLogf("%s:  Error %lu from socket listen", tag, static_cast<unsigned long>(errno));
    close(fd);
    return 0;
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  // The bound port is read back, so port 0 reports the port that the kernel chose.
  const uint16_t number = ntohs(bound.sin_port);
  if (listener == kIcapListener) {
    DebugLogf("ICAP server started on port number %u", number);
  } else {
    DebugLogf("WAP2 HTTP Proxy server started on port number %u", number);
  }
  // Address and port are stored before the socket, so an accept thread that finds the socket sees
  // the slot's port already set.
  slots[listener].address.store(bound.sin_addr.s_addr);
  slots[listener].port.store(number);
  slots[listener].socket.store(std::shared_ptr<plat::SharedSocket>(plat::AdoptSocket(fd)));
  if (bound_port) *bound_port = number;
  return 1;
}

void CloseProxyListenerSocket(ProxyListener listener) {
  // The exchange hands the socket to a single caller, so two concurrent closes close it once.
  // CloseWakingSocket wakes the accept thread's poll.
  plat::SocketRef socket = slots[listener].socket.exchange(nullptr);
  slots[listener].port.store(0);
  plat::CloseWakingSocket(socket);
}

int ProxyListenerError(ProxyListener listener) { return slots[listener].error.load(); }

int ProxyListenerOpen(ProxyListener listener) { return slots[listener].socket.load() != nullptr ? 1 : 0; }

uint16_t ProxyListenerPort(ProxyListener listener) { return slots[listener].port.load(); }

int IsProxyListenerPort(uint16_t port) {
  // Closed slots hold port 0, so 0 must not match them.
  if (port == 0) return 0;
  for (const ListenerSlot& slot : slots)
    if (slot.port.load() == port) return 1;
  return 0;
}

int ReachesProxyListener(const sockaddr_in& peer) {
  const uint16_t port = ntohs(peer.sin_port);
  if (port == 0) return 0;
  for (const ListenerSlot& slot : slots) {
    if (slot.port.load() != port) continue;
    const uint32_t address = slot.address.load();
    if (address == htonl(INADDR_ANY) || address == peer.sin_addr.s_addr) return 1;
  }
  return 0;
}

// The thread entry points: each runs AcceptLoop on its slot until StopFlag is set.
void ThreadListenForHttpConnections() { AcceptLoop(kHttpListener); }
void ThreadListenForHttpConnections2() { AcceptLoop(kHttpListener2); }
void ThreadListenForIcapConnections() { AcceptLoop(kIcapListener); }
