// RADIUS server side: start and stop, the settings thread with the two UDP
// sockets, the receive threads, the workers and the dispatch by code. A
// receive thread reads every queued datagram (up to 16 per system call) into
// a bounded backlog; a worker that has finished a datagram takes the next
// from there before it parks, and the receive thread wakes a parked worker
// (or starts one, up to the worker limit) only while the backlog holds more
// datagrams than workers run. So under load the workers go from datagram to
// datagram without a hand-over, and a burst never needs more threads than
// the limit: what the workers cannot take yet waits in the backlog, and
// while that is full, in the socket.
// RadiusSocketLock guards the socket holders and their ports between the
// settings thread and StopRadius; workers never take it (each buffer holds
// its own reference to the socket it came on).
#include "gateway/identity/radius_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/core/thread_registry.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/msisdn_query.h"
#include "gateway/identity/radius_access.h"
#include "gateway/identity/radius_accounting.h"
#include "gateway/identity/radius_forward.h"
#include "gateway/identity/radius_log.h"
#include "gateway/identity/radius_pools.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/no_destroy.h"

// Never destroyed: a worker may still park on it after the stop wait.
RadiusThreadQType& RadiusThreadQ =
    *std::make_unique<RadiusThreadQType>("Radius", kRadiusThreadQLimit, "ThreadProcessRadiusPacket").release();

int AddToRadiusThreadQ(RadiusThreadQType& queue, RadiusThreadQType::Entry* entry) { return queue.Add(entry); }
int DispatchRadiusThreadQ(RadiusThreadQType& queue, std::unique_ptr<RadiusPacketBuffer>& item) {
  return queue.Dispatch(item);
}
int DispatchRadiusThreadQ(RadiusThreadQType& queue, std::unique_ptr<RadiusPacketBuffer>& item, void** wake) {
  return queue.Dispatch(item, wake);
}
void CleanRadiusThreadQ(RadiusThreadQType& queue) { queue.Clean(); }
void FlushRadiusThreadQ(RadiusThreadQType& queue) { queue.Flush(); }

namespace {

// One of the two server sockets: its holder (null while closed) and the port
// it was last opened for.
struct RadiusSocketSlot {
  plat::SocketRef socket;
  uint16_t port = 0;
};

// What differs between the accounting and the authentication socket.
struct RadiusSocketKind {
  const char* console_name;  // for the operator's console
  const char* port_key;
  const char* listen_text;
  const char* close_text;
  const char* thread_name;
  void (*thread)(plat::SocketRef);
  void (*up)();
  void (*down)();
  void (*error)();
};

const RadiusSocketKind kAcctKind = {"RADIUS accounting",
                                    "RadiusAccountingPort",
                                    "Listen for Radius Accounting requests on port %u",
                                    "Close Radius accounting",
                                    "ThreadReceiveRadiusAcct",
                                    ThreadReceiveRadiusAcct,
                                    StatsRadiusAcctUp,
                                    StatsRadiusAcctDown,
                                    StatsRadiusAcctError};
const RadiusSocketKind kAuthKind = {"RADIUS authentication",
                                    "RadiusServerPort",
                                    "Listen for Radius Authentication requests on port %u",
                                    "Close Radius authentication",
                                    "ThreadReceiveRadiusAuth",
                                    ThreadReceiveRadiusAuth,
                                    StatsRadiusAuthUp,
                                    StatsRadiusAuthDown,
                                    StatsRadiusAuthError};

// Datagrams read with one system call while more are queued.
constexpr unsigned kReceiveBatch = 16;

plat::CritSec RadiusSocketLock;
// Set once the settings thread's first pass has opened (or failed to open)
// the sockets its settings ask for.
std::atomic<bool> start_pass_done{false};
RadiusSocketSlot acct_slot;  // under RadiusSocketLock
RadiusSocketSlot auth_slot;  // under RadiusSocketLock

void CloseSlot(RadiusSocketSlot& slot, const RadiusSocketKind& kind, bool with_text) {
  if (!slot.socket) return;
  plat::CloseWakingSocket(slot.socket);
  if (with_text) WriteDebugLog(kind.close_text);
  kind.down();
}

// Opens a UDP socket bound to every local address at port and starts its
// receive thread; the holder, or null after logging the failure. The error
// texts name accounting for both sockets.
plat::SocketRef OpenServerSocket(uint16_t port, const RadiusSocketKind& kind, int* error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *error = errno;
  if (fd < 0) {
    DebugLogf("Error %lu opening UDP socket for Radius Accounting", static_cast<unsigned long>(errno));
    return nullptr;
  }
  plat::SocketRef ref = plat::AdoptSocket(fd);
  // Bursts of accounting traffic wait in a large receive buffer; the forced
  // size needs privileges, the plain one is capped by the system.
  const int size = kRadiusSocketReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
    DebugLogf("Error %lu binding to UDP Server socket %u for Radius Accounting", static_cast<unsigned long>(errno),
              port);
    return nullptr;
  }
  void (*thread)(plat::SocketRef) = kind.thread;
  if (!StartRegisteredThread(kind.thread_name, [ref, thread] { thread(ref); })) {
    *error = EAGAIN;
    WriteDebugLog("Thread init error!");
    return nullptr;
  }
  return ref;
}

// Brings one socket in line with the port it should have (0: none). Lock held.
void UpdateSlot(RadiusSocketSlot& slot, uint16_t port, const RadiusSocketKind& kind) {
  if (slot.socket && slot.port != port) CloseSlot(slot, kind, false);
  if (slot.socket || port == 0) return;
  slot.port = port;
  if (ProcessMode().NoRadius || StopFlag.load() != 0) return;
  int error = 0;
  slot.socket = OpenServerSocket(port, kind, &error);
  if (!slot.socket) {
    ConsoleError("%s: cannot listen on UDP port %u (%s): %s; trying again when TOLVA.INI changes", kind.console_name,
                 port, kind.port_key, strerror(error));
    kind.error();
    return;
  }
  if (ConsoleStarted()) ConsoleLine("Listening on UDP %u (%s)", port, kind.console_name);
  DebugLogf(kind.listen_text, port);
  kind.up();
}

void ApplySockets(const RadiusSettings& s) {
  plat::CritSecLock lock(RadiusSocketLock);
  if (!s.EnableRadius) {
    CloseSlot(acct_slot, kAcctKind, true);
    CloseSlot(auth_slot, kAuthKind, true);
    return;
  }
  UpdateSlot(acct_slot, s.RadiusAccountingPort != 0 ? s.RadiusAccountingPort : kRadiusDefaultAcctPort, kAcctKind);
  UpdateSlot(auth_slot, s.RadiusServerPort, kAuthKind);
}

// Datagrams read and not yet taken by a worker (pool on), and the workers
// that run (not parked): a worker takes the next datagram from here before
// it parks, so that under load the workers go from one datagram to the next
// without a hand-over. Never destroyed: workers may outlive the stop wait.
struct RadiusBacklog {
  std::mutex lock;
  std::condition_variable room;  // a receive thread waits here for room or a worker place
  std::deque<std::unique_ptr<RadiusPacketBuffer>> items;  // under lock
  // Buffers of handled datagrams, for the receive threads to fill again:
  // a buffer freed on a worker and allocated on a receive thread would
  // take the allocator's lock both times. Under lock.
  std::vector<std::unique_ptr<RadiusPacketBuffer>> spares;
  uint32_t running = 0;   // workers handling a datagram or about to look here; under lock
  uint32_t waiting = 0;   // receive threads waiting on room; under lock
};
plat::NoDestroy<RadiusBacklog> backlog_storage;
RadiusBacklog& backlog = backlog_storage.value;

// Spare buffers kept at most.
constexpr size_t kSpareBuffers = 1024;

// How long a waiting receive thread sleeps before it looks at the stop.
constexpr auto kRoomWait = std::chrono::milliseconds(50);

uint32_t WorkerLimitForCpus() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const uint32_t n = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
  return std::max(kRadiusMinWorkers, n * kRadiusWorkersPerCpu);
}

WorkerLimit radius_workers(WorkerLimitForCpus());

bool Receiving(const plat::SocketRef& socket) { return StopFlag.load() == 0 && !socket->closing(); }

// A worker has ended: its place is free for a receive thread that waits for one.
void WorkerEnded() {
  radius_workers.Release();
  std::lock_guard<std::mutex> guard(backlog.lock);
  if (backlog.waiting > 0) backlog.room.notify_all();
}

// Starts a worker with the buffer; its place was reserved and it counts as
// running. A failed start gives both back and drops the datagram.
void StartWorker(std::unique_ptr<RadiusPacketBuffer>& buffer) {
  int started = 0;
  try {
    auto holder = std::make_shared<std::unique_ptr<RadiusPacketBuffer>>(std::move(buffer));
    started = StartRegisteredThread("ThreadProcessRadiusPacket", [holder] {
      ThreadProcessRadiusPacket(std::move(*holder));
      WorkerEnded();
    });
  } catch (const std::bad_alloc&) {
    started = 0;
  }
  if (!started) {
    {
      std::lock_guard<std::mutex> guard(backlog.lock);
      --backlog.running;
    }
    radius_workers.Release();
    WriteDebugLog("Thread init error!");
  }
  buffer.reset();
}

// Pool off: every datagram gets a worker of its own; while the limit is
// reached the receive thread waits for a worker to end (the datagrams
// behind stay in the socket). False when the socket closed meanwhile.
bool HandOverEach(const plat::SocketRef& socket, std::unique_ptr<RadiusPacketBuffer>* batch, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    while (!radius_workers.Reserve()) {
      if (!Receiving(socket)) return false;
      std::unique_lock<std::mutex> guard(backlog.lock);
      ++backlog.waiting;
      backlog.room.wait_for(guard, kRoomWait);
      --backlog.waiting;
    }
    {
      std::lock_guard<std::mutex> guard(backlog.lock);
      ++backlog.running;
    }
    StartWorker(batch[i]);
  }
  return true;
}

// Pool on: while the backlog holds more datagrams than workers run (and the
// limit allows), its oldest goes to the parked worker that has waited
// longest, or to a new worker. When every live worker runs, none is parked
// and the limit is reached, the datagrams wait for the running workers.
void WakeWorkers() {
  const uint32_t limit = radius_workers.limit();
  for (;;) {
    std::unique_ptr<RadiusPacketBuffer> item;
    {
      std::lock_guard<std::mutex> guard(backlog.lock);
      if (backlog.items.empty() || backlog.running >= limit || backlog.running >= backlog.items.size()) return;
      item = std::move(backlog.items.front());
      backlog.items.pop_front();
      ++backlog.running;
      if (backlog.waiting > 0) backlog.room.notify_all();
    }
    if (DispatchRadiusThreadQ(RadiusThreadQ, item)) continue;
    if (radius_workers.Reserve()) {
      StartWorker(item);
      continue;
    }
    // No worker parked and none to start: the live workers all run, or are
    // on their way to park, or end. Back to the front of the backlog; a
    // running worker takes it, and when none runs, the next look finds the
    // one that was parking (or the place of the one that ended).
    bool retry;
    {
      std::lock_guard<std::mutex> guard(backlog.lock);
      --backlog.running;
      backlog.items.push_front(std::move(item));
      retry = backlog.running == 0;
    }
    if (!retry) return;
    if (StopFlag.load() != 0 || !ThreadPoolOn()) {
      // Nobody parks any more: the rest waits for the stop, or is taken
      // by new workers at the next batch (pool turned off).
      return;
    }
    std::this_thread::yield();
  }
}

// Puts the datagrams read together into the backlog, waiting while it is
// full, and wakes or starts the workers they need. False when the socket
// closed meanwhile (the datagrams not yet queued are dropped).
bool HandOverBatch(const plat::SocketRef& socket, std::unique_ptr<RadiusPacketBuffer>* batch, size_t count) {
  if (!ThreadPoolOn() || StopFlag.load() != 0) {
    // Datagrams left in the backlog when the pool was turned off go first.
    std::deque<std::unique_ptr<RadiusPacketBuffer>> left;
    {
      std::lock_guard<std::mutex> guard(backlog.lock);
      left.swap(backlog.items);
    }
    for (auto& item : left)
      if (!HandOverEach(socket, &item, 1)) return false;
    return HandOverEach(socket, batch, count);
  }
  size_t queued = 0;
  while (queued < count) {
    {
      std::unique_lock<std::mutex> guard(backlog.lock);
      while (queued < count && backlog.items.size() < kRadiusBacklogMax)
        backlog.items.push_back(std::move(batch[queued++]));
      if (queued < count) {
        // Full: the running workers make room (each takes the next); the
        // datagrams behind these stay in the socket meanwhile.
        ++backlog.waiting;
        backlog.room.wait_for(guard, kRoomWait);
        --backlog.waiting;
      }
    }
    WakeWorkers();
    if (queued < count && !Receiving(socket)) return false;
  }
  return true;
}

// Up to n spare buffers into out; how many there were.
size_t TakeSpares(std::unique_ptr<RadiusPacketBuffer>* out, size_t n) {
  std::lock_guard<std::mutex> guard(backlog.lock);
  size_t taken = 0;
  while (taken < n && !backlog.spares.empty()) {
    out[taken++] = std::move(backlog.spares.back());
    backlog.spares.pop_back();
  }
  return taken;
}

// The next datagram of the backlog for a worker that finished one (whose
// buffer goes back to the spares); none (the worker no longer counts as
// running) when the backlog is empty, the pool is off or the server stops.
std::unique_ptr<RadiusPacketBuffer> TakeQueued(std::unique_ptr<RadiusPacketBuffer> done) {
  const bool take = ThreadPoolOn() && StopFlag.load() == 0;
  if (done) done->Recycle();
  std::lock_guard<std::mutex> guard(backlog.lock);
  if (done && backlog.spares.size() < kSpareBuffers) backlog.spares.push_back(std::move(done));
  if (!take || backlog.items.empty()) {
    --backlog.running;
    return nullptr;
  }
  std::unique_ptr<RadiusPacketBuffer> item = std::move(backlog.items.front());
  backlog.items.pop_front();
  if (backlog.waiting > 0) backlog.room.notify_all();
  return item;
}

// Drops the datagrams still waiting and the spare buffers (the stop).
void ClearBacklog() {
  std::deque<std::unique_ptr<RadiusPacketBuffer>> dropped;
  std::vector<std::unique_ptr<RadiusPacketBuffer>> spares;
  std::lock_guard<std::mutex> guard(backlog.lock);
  dropped.swap(backlog.items);
  spares.swap(backlog.spares);
  backlog.room.notify_all();
}

// The receive threads run ahead of the workers, so that the socket is read
// whenever datagrams come, however busy the workers are: a raised priority
// (a lower nice value) where the process may set one, else the normal one.
constexpr int kReceiveNice = -10;

void RaiseReceivePriority() {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kReceiveNice) != 0) errno = 0;
}

void ReceiveLoop(const plat::SocketRef& socket, uint32_t auth_port) {
  RaiseReceivePriority();
  const int fd = socket->fd();
  // Datagrams are read into this block, kRadiusPacketMax bytes each, and a
  // buffer of each one's own length goes to a worker.
  std::vector<uint8_t> block;
  try {
    block.resize(kReceiveBatch * kRadiusPacketMax);
  } catch (const std::bad_alloc&) {
    return;
  }
  mmsghdr messages[kReceiveBatch];
  iovec parts[kReceiveBatch];
  sockaddr_in peers[kReceiveBatch];
  while (StopFlag.load() == 0 && !socket->closing()) {
    const int ready = WaitReadable(fd, kRadiusReceiveWaitSeconds);
    if (StopFlag.load() != 0 || socket->closing() || ready < 0) break;
    if (ready == 0) continue;
    // Every datagram already queued is taken before the next wait.
    while (StopFlag.load() == 0 && !socket->closing()) {
      for (unsigned i = 0; i < kReceiveBatch; ++i) {
        parts[i] = iovec{block.data() + i * kRadiusPacketMax, kRadiusPacketMax};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &peers[i];
        messages[i].msg_hdr.msg_namelen = sizeof peers[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int received = recvmmsg(fd, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) break;  // nothing more queued (or an error the next wait reports)
      std::unique_ptr<RadiusPacketBuffer> spare[kReceiveBatch];
      size_t spares = TakeSpares(spare, static_cast<size_t>(received));
      std::unique_ptr<RadiusPacketBuffer> batch[kReceiveBatch];
      size_t count = 0;
      for (int i = 0; i < received; ++i) {
        const size_t n = messages[i].msg_len;
        if (n == 0) continue;  // an empty datagram: nothing to hand on
        std::unique_ptr<RadiusPacketBuffer> buffer;
        try {
          buffer = spares > 0 ? std::move(spare[--spares]) : std::make_unique<RadiusPacketBuffer>();
          const uint8_t* bytes = block.data() + static_cast<size_t>(i) * kRadiusPacketMax;
          buffer->Assign(bytes, n);
        } catch (const std::bad_alloc&) {
          continue;  // dropped; the NAS retransmits
        }
        buffer->socket = socket;
        buffer->peer = peers[i];
        buffer->auth_port = auth_port;
        batch[count++] = std::move(buffer);
      }
      if (!HandOverBatch(socket, batch, count)) break;
      if (received < static_cast<int>(kReceiveBatch)) break;  // the queue was emptied
    }
  }
}

void LogReceived(const char* format, const sockaddr_in& peer, const uint8_t* data, size_t length) {
  if (!DebugOn()) return;
  DebugLogf(format, static_cast<unsigned>(length), plat::IPv4Text(peer.sin_addr).c_str(), ntohs(peer.sin_port));
  // Passwords of Access-Requests never reach the log; without memory for the
  // masked copy there is no dump.
  try {
    const std::vector<uint8_t> shown = RadiusMaskPasswordsForLog(data, length);
    DebugHexDump(shown.data(), shown.size());
  } catch (const std::bad_alloc&) {
  }
}

void LogEvent(const char* event, const sockaddr_in& peer) {
  WriteRadiusLog({.event = event, .source_address = plat::IPv4Text(peer.sin_addr).c_str()});
}

void Unsupported(const char* event, const sockaddr_in& peer) {
  LogEvent(event, peer);
  WriteDebugLog("Invalid Signature for Radius authentication packet");
}

void AnswerStatusServer(int sock, const sockaddr_in& peer, const uint8_t* data, size_t received, const char* event) {
  const uint32_t length = RadiusPacketLength(data, received);
  if (length == 0) {
    LogEvent(event, peer);
    WriteDebugLog("Invalid length for Radius accounting or access-request packet");
    return;
  }
  const auto settings = GetRadiusSettings();
  // Like an Access-Request, a Status-Server has a random authenticator: only
  // a Message-Authenticator shows that the sender knows the secret, so while
  // secrets are checked one without it is dropped unanswered (RFC 5997).
  const bool unsigned_request = settings->RadiusSecretValidate && !RadiusHasMessageAuthenticator(data, length);
  if (unsigned_request || !RadiusCheckMessageAuthenticator(data, length, settings->RadiusSecret)) {
    LogEvent(event, peer);
    WriteDebugLog(unsigned_request ? "Missing Message-Authenticator for Radius Status-Server packet"
                                   : "Invalid Message-Authenticator for Radius packet");
    StatsRadiusBadSecret();
    return;
  }
  LogEvent(event, peer);
  WriteDebugLog("Radius:  Status-Server request");
  uint8_t answer[kRadiusHeaderSize + kRadiusMessageAuthenticatorSize] = {};
  answer[0] = kRadiusAccessAccept;
  answer[1] = data[1];
  answer[2] = 0;
  answer[3] = sizeof answer;
  RadiusSetMessageAuthenticator(answer, sizeof answer, data + kRadiusAuthenticatorOffset, settings->RadiusSecret);
  RadiusSetResponseAuthenticator(answer, sizeof answer, data + kRadiusAuthenticatorOffset, settings->RadiusSecret);
  DebugLogf("Sending %u bytes", static_cast<unsigned>(sizeof answer));
  DebugHexDump(answer, sizeof answer);
  sendto(sock, answer, sizeof answer, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  WriteDebugLog("Request processed");
}

// The debug and error lines of a datagram whose handling threw.
void ReportDroppedRequest(const RadiusPacketBuffer& b, const char* what) {
  char text[256];
  snprintf(text, sizeof text, "Radius:  request from %s:%u dropped, %s", plat::IPv4Text(b.peer.sin_addr).c_str(),
           static_cast<unsigned>(ntohs(b.peer.sin_port)), what);
  WriteDebugLog(text);
  WriteErrorLog(nullptr, "", "ERROR", "Radius", "", text);
}

void HandleBuffer(const RadiusPacketBuffer& b) {
  const int fd = b.socket ? b.socket->fd() : -1;
  if (b.auth_port)
    RadiusProcessAuthPacket(fd, b.peer, b.bytes(), b.length);
  else
    RadiusProcessAcctPacket(fd, b.peer, b.bytes(), b.length);
}

}  // namespace

void RadiusProcessAuthPacket(int sock, const sockaddr_in& peer, const uint8_t* data, size_t length) {
  LogReceived("Radius Authentication:  Received %u bytes from %s:%u", peer, data, length);
  if (data == nullptr || length == 0) return;
  switch (data[0]) {
    case kRadiusAccessRequest:
      RadiusHandleAccessRequest(sock, peer, data, length);
      break;
    case kRadiusAccountingRequest:
      // Passed to the accounting handler, which writes its own received line.
      RadiusProcessAcctPacket(sock, peer, data, length);
      break;
    case kRadiusStatusServer:
      AnswerStatusServer(sock, peer, data, length, "Authenticate");
      break;
    case kRadiusMsisdnQueryCode:
      RadiusAnswerMsisdnQuery(sock, peer, data, length);
      break;
    default:
      Unsupported("Authenticate", peer);
      break;
  }
}

void RadiusProcessAcctPacket(int sock, const sockaddr_in& peer, const uint8_t* data, size_t length) {
  LogReceived("Radius Accounting:  Received %u bytes from %s:%u", peer, data, length);
  if (data == nullptr || length == 0) return;
  switch (data[0]) {
    case kRadiusAccessRequest:
      // Passed to the authentication handler, which writes its own received line.
      RadiusProcessAuthPacket(sock, peer, data, length);
      break;
    case kRadiusAccountingRequest:
      RadiusHandleAccountingRequest(sock, peer, data, length);
      break;
    case kRadiusAccountingResponse:
      if (GetRadiusForwardTable()[0].address != 0)
        WriteDebugLog("Received Accounting Response from Radius Forward");
      else
        Unsupported("Accounting", peer);
      break;
    case kRadiusStatusServer:
      AnswerStatusServer(sock, peer, data, length, "Accounting");
      break;
    case kRadiusMsisdnQueryCode:
      RadiusAnswerMsisdnQuery(sock, peer, data, length);
      break;
    default:
      Unsupported("Accounting", peer);
      break;
  }
}

void ThreadReceiveRadiusAuth(plat::SocketRef socket) { ReceiveLoop(socket, 1); }

void ThreadReceiveRadiusAcct(plat::SocketRef socket) { ReceiveLoop(socket, 0); }

void ThreadProcessRadiusPacket(std::unique_ptr<RadiusPacketBuffer> buffer) {
  while (buffer) {
    try {
      HandleBuffer(*buffer);
    } catch (const std::exception& e) {
      // A failed request is dropped without an answer; the NAS retransmits.
      ReportDroppedRequest(*buffer, e.what());
    } catch (...) {
      ReportDroppedRequest(*buffer, "unknown exception");
    }
    buffer = TakeQueued(std::move(buffer));
    if (buffer) {
      if (DebugOn()) WriteDebugLog("Debug:  Reusing ThreadProcessRadiusPacket");
      continue;
    }
    // Handed over by WakeWorkers, which counts the worker as running again.
    if (!RadiusThreadQ.Park(buffer)) break;
  }
}

void RadiusApplyIniSettings(const plat::IniFile& ini) {
  const auto previous = GetRadiusSettings();
  SettingNotes notes;
  const RadiusSettings s = ReadRadiusSettings(ini, *previous, &notes);
  PublishRadiusSettings(s);
  ReportSettingNotes(notes);
  if (s.RadiusSecret != previous->RadiusSecret) {
    plat::CritSecLock lock(RadiusSocketLock);
    if (acct_slot.socket)
      StatsRadiusAcctUp();
    else
      StatsRadiusAcctDown();
  }
  if (s.EnableRadius && s.RadiusSecret.empty()) {
    static constexpr const char* kEmptySecret =
        "Radius:  RadiusSecret is empty, so any sender can sign RADIUS requests and answers";
    WriteDebugLog(kEmptySecret);
    WriteErrorLog(nullptr, "", "ERROR", "RadiusSecret", "", kEmptySecret);
  }
  if (s.IncludeMSISDN) RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
  radius_workers.set_limit(s.HHECallbackURL.empty() ? WorkerLimitForCpus()
                                                    : std::max(WorkerLimitForCpus(), kRadiusCallbackWorkers));
  if (!s.HHECallbackURL.empty()) {
    RebuildDomainList(ini, HHEDomainList, kIncludeHHEForDomainKey);
    RebuildDomainList(ini, CustomHHEDomainList, kCustomHHEForDomainKey);
  }
  RebuildDomainList(ini, BlockedHostList, kBlockedHostKey);
  SetRadiusForwardTable(ReadRadiusForwardTable(ini));
  ApplySockets(s);
}

void ThreadRadiusLoadIniSettings() {
  ClearRadiusForwardTable();
  plat::FileStamp stamp;
  while (StopFlag.load() == 0) {
    // The stamp is taken before reading, so a save during the read shows as
    // a change at the next pass.
    const plat::FileStamp now = plat::GetFileStamp(GetIniPath());
    if (now.exists && !(now == stamp)) {
      stamp = now;
      plat::IniFile ini;
      if (ini.Load(GetIniPath())) RadiusApplyIniSettings(ini);
    }
    start_pass_done.store(true);
    if (!SleepSecondsWhileRunning(kRadiusSettingsPeriodSeconds)) break;
  }
  FreeDomainLists();
}

int InitRadius() {
  RadiusInitSessionTable();
  RadiusBuildAddressPools();
  RadiusReloadSessions();
  // Without its settings thread the RADIUS side never opens a socket: the
  // start is reported as failed, as the other subsystems report theirs.
  if (!StartRegisteredThread("ThreadRadiusLoadIniSettings", ThreadRadiusLoadIniSettings)) {
    WriteDebugLog("Thread init error!");
    return 0;
  }
  WriteDebugLog("Leave InitRadius");
  return 1;
}

int StopRadius() {
  {
    plat::CritSecLock lock(RadiusSocketLock);
    plat::CloseWakingSocket(acct_slot.socket);
    plat::CloseWakingSocket(auth_slot.socket);
  }
  FlushRadiusThreadQ(RadiusThreadQ);
  ClearBacklog();
  return 1;
}

int RadiusDeleteLocks() {
  ClearBacklog();
  ClearRadiusForwardTable();
  CloseRadiusLog();
  return 1;
}

uint32_t RadiusLiveWorkers() { return radius_workers.Live(); }

uint32_t RadiusWorkerLimit() { return radius_workers.limit(); }

bool RadiusStartPassDone() { return start_pass_done.load(); }

uint16_t RadiusAcctSocketPort() {
  plat::CritSecLock lock(RadiusSocketLock);
  return acct_slot.socket ? acct_slot.port : 0;
}

uint16_t RadiusAuthSocketPort() {
  plat::CritSecLock lock(RadiusSocketLock);
  return auth_slot.socket ? auth_slot.port : 0;
}
