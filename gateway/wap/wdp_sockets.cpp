// WDP sockets, receive threads and workers. The receive threads and the
// workers run here; the socket arrays' locks are taken by the binder, the
// relay's socket search and the stop function, with thread starts and log
// lines nested inside. Packets move from thread to thread as unique_ptrs.
#include "gateway/wap/wdp_sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "gateway/wap/wtp_dispatch.h"
#include "gateway/wap/wtp_sar.h"
#include "gateway/wap/wtp_transactions.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/ipv4.h"

WDPThreadQType WDPThreadQ("WDP", kWDPThreadQLimit, "ThreadWDPProcessPakcet");

int AddToWDPThreadQ(WDPThreadQType& queue, WDPThreadQType::Entry* entry) { return queue.Add(entry); }
int DispatchWDPThreadQ(WDPThreadQType& queue, WDPPacketPtr& packet) { return queue.Dispatch(packet); }
void CleanWDPThreadQ(WDPThreadQType& queue) { queue.Clean(); }
void FlushWDPThreadQ(WDPThreadQType& queue) { queue.Flush(); }

namespace {

WDPPortSockets port_sockets[4];
WorkerLimit workers(kWDPMaxWorkers);

void RunHandler(WDPPacket* packet) {
  try {
    (packet->handler ? packet->handler : WDPProcessPacket)(packet);
  } catch (const std::exception&) {
    // Out of memory inside a handler: the datagram is lost; the phone's
    // retransmission recovers it.
    WriteDebugLog("ThreadWDPProcessPacket:  packet dropped, out of memory");
  }
}

// A worker: runs its packet, then parks for the next one while the pool is
// on; ends after a wait without work, at stop or with the pool off.
void ThreadWDPProcessPacket(WDPPacketPtr packet) {
  while (packet) {
    RunHandler(packet.get());
    packet.reset();
    if (StopFlag.load() != 0 || !ThreadPoolOn()) break;
    if (!WDPThreadQ.Park(packet)) break;
  }
  workers.Release();
}

// True for a datagram that only answers a transaction already under way: a
// WTP Ack, Negative Ack or Abort on a plain connection-oriented port. Its
// handling is short (the transaction is found and told, or nothing waits for
// it), so the receive thread runs it itself: waking a worker for it would
// cost more than the work, and the worker that waits for the Ack is woken
// directly.
bool AnswersATransaction(const WDPPacket& packet) {
  if (packet.handler != nullptr && packet.handler != WDPProcessPacket) return false;  // WTLS and others
  if (packet.connection_less() || packet.data.empty()) return false;
  const uint8_t type = static_cast<uint8_t>((packet.data[0] >> 3) & 0x07);
  return type == kWTPAck || type == kWTPNack || type == kWTPAbort;
}

void ThreadWDPReceive(plat::SocketRef socket, uint16_t port, WDPPacketHandler handler) {
  std::vector<uint8_t> block;
  try {
    block.resize(kWDPReceiveBlock);
  } catch (const std::bad_alloc&) {
    return;
  }
  while (StopFlag.load() == 0 && !socket->closing()) {
    const int ready = WaitReadable(socket->fd(), kWDPReceiveWaitSeconds);
    if (StopFlag.load() != 0 || socket->closing()) break;
    if (ready < 0) {
      DebugLogf("ThreadWDPReceive:  Unexpected socket error %u", static_cast<unsigned>(errno));
      plat::SleepMs(kWDPSocketErrorPauseMs);
      continue;
    }
    if (ready == 0) continue;
    // The datagrams already queued are read one after the other before the
    // next wait, at most a batch of them, so that a busy socket costs one
    // wait per batch rather than one per datagram.
    for (int batch = 0; batch < kWDPReceiveBatch && StopFlag.load() == 0 && !socket->closing(); ++batch) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(socket->fd(), block.data(), block.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) break;  // nothing more queued (or an error the next wait reports)
      if (n == 0) continue;  // an empty datagram: nothing to hand on
      WDPPacketPtr packet;
      try {
        packet = std::make_unique<WDPPacket>();
        packet->data.assign(block.begin(), block.begin() + n);
      } catch (const std::bad_alloc&) {
        continue;  // dropped; the sender's retransmission recovers it
      }
      packet->socket = socket;
      packet->local_port = port;
      packet->peer = from;
      packet->handler = handler;
      if (AnswersATransaction(*packet)) {
        RunHandler(packet.get());
        continue;
      }
      WDPHandToWorker(packet);
    }
  }
}

WDPPortSockets* ArrayOf(uint16_t port) {
  if (port < kWDPPortConnectionLess || port > kWDPPortWTLSConnectionOriented) return nullptr;
  return &port_sockets[port - kWDPPortConnectionLess];
}

void CloseArray(WDPPortSockets& sockets) {
  plat::CritSecLock guard(sockets.lock);
  for (plat::SocketRef& slot : sockets.slots) plat::CloseWakingSocket(slot);
}

// The host name's IPv4 addresses in resolver order, at most
// kWDPMaxHostAddresses; empty when the name or the lookup fails.
std::vector<std::string> HostAddresses() {
  std::vector<std::string> out;
  char host[kWDPHostNameSize] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai && out.size() < kWDPMaxHostAddresses; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    out.push_back(plat::IPv4Text(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
  }
  freeaddrinfo(list);
  return out;
}

// The local IPv4 address of an open slot; false for an empty or closing slot
// or when the system cannot tell.
bool LocalAddress(const plat::SocketRef& slot, sockaddr_in& local) {
  if (!slot || slot->closing()) return false;
  local = {};
  socklen_t length = sizeof local;
  return getsockname(slot->fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0;
}

}  // namespace

WDPPacketPtr MakeChildPacket(const WDPPacket& parent, const uint8_t* data, size_t length) {
  auto child = std::make_unique<WDPPacket>();
  child->socket = parent.socket;
  child->local_port = parent.local_port;
  child->peer = parent.peer;
  child->wtls = parent.wtls;
  child->aborts_left = parent.aborts_left;
  child->child = 1;
  child->data.assign(data, data + length);
  child->handler = WDPProcessPacket;
  return child;
}

WDPPortSockets* WAPPortSockets(uint16_t port) { return ArrayOf(port); }

WDPHandOver WDPHandToWorker(WDPPacketPtr& packet) {
  if (DispatchWDPThreadQ(WDPThreadQ, packet)) return kWDPHandedToParked;
  if (!workers.Reserve()) {
    WriteDebugLog("Debug:  WDP worker limit reached, datagram dropped");
    packet.reset();
    return kWDPDropped;
  }
  int started = 0;
  try {
    auto holder = std::make_shared<WDPPacketPtr>(std::move(packet));
    started = StartRegisteredThread("ThreadWDPProcessPacket",
                                    [holder] { ThreadWDPProcessPacket(std::move(*holder)); });
  } catch (const std::bad_alloc&) {
    started = 0;
  }
  packet.reset();
  if (!started) {
    workers.Release();
    WriteDebugLog("Thread init error!");
    return kWDPDropped;
  }
  return kWDPStartedWorker;
}

uint32_t WDPLiveWorkers() { return workers.Live(); }

int WDPOpenSocket(plat::SocketRef& slot, uint16_t port, const char* address, WDPPacketHandler handler) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DebugLogf("Error %lu opening TCP/IP socket", static_cast<unsigned long>(errno));
    return 0;
  }
  slot = plat::AdoptSocket(fd);
  const int size = kWDPReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = 0;
  if (address && address[0]) {
    if (!plat::ParseIPv4(address, &local.sin_addr)) {
      rc = -1;
      errno = EADDRNOTAVAIL;
    }
  }
  if (rc == 0) rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  if (rc != 0) {
    const int error = errno;
    DebugLogf("Error %lu binding to UDP Server socket %u for IP %s", static_cast<unsigned long>(error),
              static_cast<unsigned>(port), address ? address : "");
    ConsoleError("WAP: cannot bind UDP port %u on %s: %s", static_cast<unsigned>(port),
                 address && address[0] ? address : "every address", strerror(error));
    return 0;
  }
  plat::SocketRef socket = slot;
  if (!StartRegisteredThread("ThreadWDPReceive",
                             [socket, port, handler] { ThreadWDPReceive(socket, port, handler); })) {
    WriteDebugLog("Error starting thread!");
    return 0;
  }
  return 1;
}

int WDPBindPort(WDPPortSockets& sockets, uint16_t port, WDPPacketHandler handler) {
  plat::CritSecLock guard(sockets.lock);
  for (plat::SocketRef& slot : sockets.slots) plat::CloseWakingSocket(slot);
  int result = 0;
  if (Settings()->DisableConnectionLess &&
      (port == kWDPPortConnectionLess || port == kWDPPortWTLSConnectionLess))
    return 0;

  plat::IniFile ini;
  ini.Load(GetIniPath());
  const std::string wildcard = ini.Get("TOLVA", "BindWildcardIP", "", kWDPIPAddressMax + 1);
  if (IsYes(wildcard.c_str())) {
    WriteDebugLog("Binding to wildcard IP Address");
    return WDPOpenSocket(sockets.slots[0], port, "", handler);
  }
  const bool log_binding = port == kWDPPortConnectionOriented;
  const std::string address = ini.Get("TOLVA", "IPAddress", "", kWDPIPAddressMax + 1);
  if (!address.empty()) {
    if (log_binding) DebugLogf("Binding to IP Address %s", address.c_str());
    if (WDPOpenSocket(sockets.slots[0], port, address.c_str(), handler)) result = 1;
  } else {
    const std::vector<std::string> host = HostAddresses();
    if (!host.empty()) {
      bool has_loopback = false;
      uint32_t next = 0;
      for (const std::string& a : host) {
        if (log_binding) DebugLogf("Binding to IP Address %s", a.c_str());
        if (plat::EqualsNoCase(a, "127.0.0.1")) has_loopback = true;
        if (WDPOpenSocket(sockets.slots[next++], port, a.c_str(), handler)) result = 1;
      }
      if (!has_loopback && next < kWDPPortSlots) {
        if (log_binding) WriteDebugLog("Binding to IP Address 127.0.0.1");
        if (WDPOpenSocket(sockets.slots[next], port, "127.0.0.1", handler)) result = 1;
      }
    }
  }
  if (!sockets.slots[0]) {
    if (WDPOpenSocket(sockets.slots[0], port, "", handler)) result = 1;
  }
  return result;
}

std::vector<std::string> WDPBoundAddresses(uint16_t port) {
  std::vector<std::string> out;
  WDPPortSockets* sockets = ArrayOf(port);
  if (!sockets) return out;
  plat::CritSecLock guard(sockets->lock);
  for (const plat::SocketRef& slot : sockets->slots) {
    sockaddr_in local{};
    if (!LocalAddress(slot, local)) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;  // never bound
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    out.push_back(local.sin_addr.s_addr == htonl(INADDR_ANY) ? std::string("*") : std::string(text));
  }
  return out;
}

plat::SocketRef WDPFindBoundSocket(uint16_t port, uint32_t address, uint16_t port_n) {
  WDPPortSockets* sockets = ArrayOf(port);
  if (!sockets) return nullptr;
  plat::CritSecLock guard(sockets->lock);
  for (const plat::SocketRef& slot : sockets->slots) {
    sockaddr_in local{};
    if (!LocalAddress(slot, local)) continue;
    if (local.sin_family == AF_INET && local.sin_addr.s_addr == address && local.sin_port == port_n) return slot;
  }
  return nullptr;
}

int InitWDP() {
  WTPInitTransactionTable();
  WTPSarInitTable();
  if (!StartRegisteredThread("ThreadWTPSarInactivity", ThreadWTPSarInactivity))
    WriteDebugLog("Error starting thread!");
  if (!ProcessMode().WTLSOnly) {
    WDPBindPort(*ArrayOf(kWDPPortConnectionLess), kWDPPortConnectionLess, WDPProcessPacket);
    WDPBindPort(*ArrayOf(kWDPPortConnectionOriented), kWDPPortConnectionOriented, WDPProcessPacket);
  }
  // 9202 and 9203 are bound by the WTLS side's own start (InitWTLS), with
  // WDPBindPort on WAPPortSockets(9202) and WAPPortSockets(9203).
  return 1;
}

int StopWDP() {
  CloseArray(*ArrayOf(kWDPPortConnectionLess));
  CloseArray(*ArrayOf(kWDPPortConnectionOriented));
  FlushWDPThreadQ(WDPThreadQ);
  return 1;
}

int WDPDeleteLocks() {
  // Locks are never destroyed (a thread that outlived the stop wait may
  // still take one); what goes is the tables' contents.
  WTPInitTransactionTable();
  WTPSarInitTable();
  return 1;
}

bool WDPFromOwnWAPPort(const sockaddr_in& peer) {
  const uint16_t port = ntohs(peer.sin_port);
  if (port < kWDPPortConnectionLess || port > kWDPPortWTLSConnectionOriented) return false;
  if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127) return true;
  return IsLocalAddress(plat::IPv4Text(peer.sin_addr).c_str()) != 0;
}

bool WDPIsWTLSAlertRecord(const uint8_t* data, size_t length) {
  // Record header: bit 7 length field, bit 6 sequence number field, bit 5
  // cipher spec, bit 4 reserved (0), bits 3..0 content type (2: alert).
  if (data == nullptr || length == 0 || (data[0] & 0x1F) != 0x02) return false;
  const bool has_length = (data[0] & 0x80) != 0;
  const bool has_sequence = (data[0] & 0x40) != 0;
  const bool ciphered = (data[0] & 0x20) != 0;
  const size_t header = 1 + (has_sequence ? 2 : 0) + (has_length ? 2 : 0);
  if (length < header) return false;
  const size_t body = length - header;
  if (has_length) {
    const size_t stated = static_cast<size_t>(data[header - 2] << 8 | data[header - 1]);
    if (stated != body) return false;
  }
  if (ciphered) return body > 0 && body % 8 == 0;
  // A plain alert: level (1 warning, 2 critical, 3 fatal), description and
  // the 4-byte checksum.
  return body == 6 && data[header] >= 1 && data[header] <= 3;
}
