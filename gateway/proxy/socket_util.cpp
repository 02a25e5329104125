// Sends, flushes and graceful closes on proxy sockets. Runs on connection
// threads and the proxy settings thread; no shared state but the drain-time
// test seam (an atomic). Sends never raise SIGPIPE (MSG_NOSIGNAL); waits use
// poll and retry after signals.
#include "gateway/proxy/socket_util.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/core/http_response_reader.h"
#include "gateway/core/logs.h"
#include "gateway/core/profile.h"
#include "gateway/core/process_state.h"
#include "gateway/proxy/disconnect_socket.h"
#include "platform/clock.h"

namespace {

// FlushSocketInput gives up after this many reads, so input that keeps arriving is never discarded
// for long: at most 101 × 512 = 51712 bytes.
constexpr int kFlushReadsMax = 101;
constexpr size_t kFlushReadSize = 512;
constexpr size_t kDrainReadSize = 500;
constexpr uint32_t kDrainPauseMs = 100;
constexpr int kDrainWaitMs = 1000;

// The drain time set by SetCloseDrainSecondsForTest; 0 means kCloseDrainSeconds applies.
std::atomic<uint32_t> drain_seconds_for_test{0};

// poll for input: 1 readable, 0 not within ms, -1 on an error.
int PollIn(int sock, int ms) {
  pollfd p{sock, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, ms);
    // A closed or invalid descriptor reports POLLNVAL, which counts as an error; end of stream and
    // socket errors count as readable.
    if (r >= 0) return r > 0 ? ((p.revents & POLLNVAL) ? -1 : 1) : 0;
    if (errno != EINTR) return -1;
  }
}

// Bytes pending on sock, or -1 on an error.
int Pending(int sock) {
  int count = 0;
  return ioctl(sock, FIONREAD, &count) == 0 ? count : -1;
}

// Reads at most one block without waiting and returns what recv gave: 0 when the peer closed, -1
// on an error (including no data).
ssize_t Discard(int sock, size_t most) {
  char block[kFlushReadSize];
  if (most > sizeof block) most = sizeof block;
  for (;;) {
    const ssize_t n = recv(sock, block, most, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

int SendData(int sock, const void* data, uint32_t length) {
  const char* bytes = static_cast<const char*>(data);
  // A zero-length request still makes one send call, so its result reflects the socket's state.
  if (length == 0) {
    const ssize_t n = send(sock, bytes, 0, MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
  }
  uint32_t total = 0;
  for (;;) {
    // The peer is checked before every send, so a partial send stops once the peer has gone.
    if (!SocketAlive(sock)) return -1;
    ssize_t n;
    do {
      n = send(sock, bytes + total, length - total, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A send that moves no bytes is a failure too, so the loop cannot spin.
    if (n <= 0) {
      DebugLogf("SendData:  Error on send data %u", static_cast<unsigned>(n < 0 ? errno : 0));
      return -1;
    }
    total += static_cast<uint32_t>(n);
    if (total >= length) return static_cast<int>(total);
    DebugLogf("Debug:  SendData - Sent %u bytes of %u total", total, length);
  }
}

int SendString(int sock, const char* text) {
  return SendData(sock, text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

int FlushSocketInput(int sock) {
  for (int i = 0; i < kFlushReadsMax; ++i) {
    const int ready = PollIn(sock, 0);
    if (ready == 0) return 1;
    if (ready < 0) return 0;
    const int pending = Pending(sock);
    // Readable with nothing pending means the peer closed or failed.
    if (pending <= 0) return 0;
    if (Discard(sock, kFlushReadSize) <= 0) return 0;
  }
  return 0;
}

void DrainSocketInput(int sock, uint32_t seconds) {
  const uint32_t start = plat::TickMs();
  const uint32_t limit = seconds * 1000;
  // Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter.
  while (StopFlag.load() == 0 && plat::TickMs() - start < limit) {
    const int ready = PollIn(sock, kDrainWaitMs);
    if (ready < 0) return;
    if (ready == 0) {
      // Poll already waited a second, so the extra pause spaces out checks of StopFlag and the
      // time limit.
      plat::SleepMs(kDrainPauseMs);
      continue;
    }
    if (Pending(sock) <= 0) return;
    if (Discard(sock, kDrainReadSize) <= 0) return;
  }
}

void CloseSocketGracefully(int sock) {
  if (kProfile == Profile::P64) return DisconnectSocket(sock);
  if (sock < 0) return;
  if (SocketAlive(sock)) {
    // Shutting down the sending side first lets the peer see the end while its remaining input is
    // read before close.
    shutdown(sock, SHUT_WR);
    const uint32_t test = drain_seconds_for_test.load();
    DrainSocketInput(sock, test != 0 ? test : kCloseDrainSeconds);
  }
  close(sock);
}

void SetCloseDrainSecondsForTest(uint32_t seconds) { drain_seconds_for_test.store(seconds); }
