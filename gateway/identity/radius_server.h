// RADIUS server: start and stop of the RADIUS side, its settings thread
// (keys, forward table, opening and closing the two UDP sockets), one
// receive thread per open socket, the worker threads fed through
// RadiusThreadQ, and the dispatch of each datagram by its code.
//
// Threads: ThreadRadiusLoadIniSettings (one), ThreadReceiveRadiusAuth and
// ThreadReceiveRadiusAcct (one per open socket), ThreadProcessRadiusPacket
// (at most RadiusWorkerLimit() alive at once). Locks: RadiusSocketLock guards the two socket holders and
// their ports (taken by the settings thread and StopRadius; a leaf, only
// debug lines and statistics under it); RadiusThreadQ has its own lock.
// The locks live for the whole process, since threads may outlive the stop
// wait.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "gateway/identity/radius_packet.h"
#include "gateway/identity/thread_queue.h"
#include "platform/ini_file.h"
#include "platform/sockets.h"

// The receive buffer set on each RADIUS socket.
inline constexpr int kRadiusSocketReceiveBuffer = 524288;
// Longest wait of a receive thread before it looks at StopFlag again.
inline constexpr int kRadiusReceiveWaitSeconds = 20;
// Settings passes: TOLVA.INI is looked at once in this many seconds.
inline constexpr uint32_t kRadiusSettingsPeriodSeconds = 60;
// Live RADIUS workers at most: this many per online processor, and never
// fewer than the floor. A datagram that finds every worker busy waits in the
// backlog below, or in the socket while the backlog is full, so that a
// flood cannot pile up threads.
inline constexpr uint32_t kRadiusWorkersPerCpu = 2;
inline constexpr uint32_t kRadiusMinWorkers = 16;
// While HHECallbackURL is set, accounting requests wait on the operator's
// callback server (up to its time-outs) with their worker: the limit is then
// this many, so that a slow callback server holds up requests no sooner than
// it did when every datagram in flight had a worker of its own.
inline constexpr uint32_t kRadiusCallbackWorkers = 1000;
// Datagrams read and waiting for a worker at most (pool on); while the
// backlog is full the receive threads read no more and the datagrams stay
// queued in their socket.
inline constexpr size_t kRadiusBacklogMax = 8192;

// Datagrams up to this size are kept inside their RadiusPacketBuffer (one
// allocation per datagram); larger ones in a vector of their own.
inline constexpr size_t kRadiusBufferInline = 512;

// The block a receive thread hands to a worker, which owns and frees it. The
// socket holder keeps the descriptor valid while the worker answers, even
// when the socket was closed meanwhile (a send then fails silently).
struct RadiusPacketBuffer {
  plat::SocketRef socket;
  sockaddr_in peer{};
  uint32_t auth_port = 0;  // 1: RadiusServerPort; 0: RadiusAccountingPort
  uint32_t length = 0;     // bytes received, at most kRadiusPacketMax

  // Copies the n bytes received (may throw std::bad_alloc).
  void Assign(const uint8_t* bytes, size_t n) {
    if (n <= kRadiusBufferInline) {
      std::copy(bytes, bytes + n, small);
    } else {
      large.assign(bytes, bytes + n);
    }
    length = static_cast<uint32_t>(n);
  }
  // The bytes received (length of them).
  const uint8_t* bytes() const { return length <= kRadiusBufferInline ? small : large.data(); }
  // Empties the buffer for the next datagram (its socket holder released).
  void Recycle() {
    socket.reset();
    std::vector<uint8_t>().swap(large);
    length = 0;
  }

 private:
  uint8_t small[kRadiusBufferInline];
  std::vector<uint8_t> large;
};

using RadiusThreadQType = ThreadQ<std::unique_ptr<RadiusPacketBuffer>>;

// The idle RADIUS workers (label "Radius").
extern RadiusThreadQType& RadiusThreadQ;

int AddToRadiusThreadQ(RadiusThreadQType& queue, RadiusThreadQType::Entry* entry);
int DispatchRadiusThreadQ(RadiusThreadQType& queue, std::unique_ptr<RadiusPacketBuffer>& item);
// The same, leaving the wake-up call of a sleeping worker to the caller
// (ThreadQ::Dispatch with a wake address).
int DispatchRadiusThreadQ(RadiusThreadQType& queue, std::unique_ptr<RadiusPacketBuffer>& item, void** wake);
void CleanRadiusThreadQ(RadiusThreadQType& queue);
void FlushRadiusThreadQ(RadiusThreadQType& queue);

// Program entry (not in a WDP-only instance): empties the subscriber
// directory, builds the address pools, reloads the directory from the
// RADIUS log and starts ThreadRadiusLoadIniSettings; 1, or 0 after the
// debug line "Thread init error!" when that thread could not be started.
int InitRadius();

// Closes the accounting and authentication sockets when open (waking their
// receive threads) and wakes every parked worker; 1.
int StopRadius();

// After every thread has ended: empties the forward table and closes the
// RADIUS log; 1. The locks themselves stay for the life of the process.
int RadiusDeleteLocks();

// The settings thread: reads the RADIUS keys whenever TOLVA.INI changed
// (looked at once a minute) until StopFlag is set, then frees the four
// identity host lists.
void ThreadRadiusLoadIniSettings();

// One settings reading from a parse of TOLVA.INI: publishes the RADIUS
// settings, rebuilds the identity host lists (IncludeMSISDNForDomain while
// IncludeMSISDN is on, the two HHE lists while HHECallbackURL is set,
// BlockedHost always) and the forward table, and opens or closes the
// sockets.
void RadiusApplyIniSettings(const plat::IniFile& ini);

// Receive threads of the authentication and the accounting socket: each
// datagram goes to the backlog, from which running workers take it; while
// it holds more datagrams than workers run, the oldest goes to a parked
// worker or to a new ThreadProcessRadiusPacket (below the worker limit).
// With the pool off each datagram gets a new worker, and the receive thread
// waits while the limit is reached. They end when StopFlag is set or their
// socket is closed.
void ThreadReceiveRadiusAuth(plat::SocketRef socket);
void ThreadReceiveRadiusAcct(plat::SocketRef socket);

// Worker: handles the buffer, frees it, takes the next datagram of the
// backlog while there is one (pool on), else parks for the next one.
void ThreadProcessRadiusPacket(std::unique_ptr<RadiusPacketBuffer> buffer);

// Number of live RADIUS workers started by the receive threads (tests).
uint32_t RadiusLiveWorkers();
// The most RADIUS workers alive at once: kRadiusWorkersPerCpu per online
// processor, at least kRadiusMinWorkers; kRadiusCallbackWorkers while the
// settings read last hold an HHECallbackURL.
uint32_t RadiusWorkerLimit();

// The two handlers: each writes its "Received" line and a hex dump of the
// datagram, then dispatches by the code in byte 0. No result; at most one
// answer goes to peer on sock.
void RadiusProcessAuthPacket(int sock, const sockaddr_in& peer, const uint8_t* data, size_t length);
void RadiusProcessAcctPacket(int sock, const sockaddr_in& peer, const uint8_t* data, size_t length);

// The port each socket is open on, 0 while closed (tests, statistics, the
// start summary).
uint16_t RadiusAcctSocketPort();
uint16_t RadiusAuthSocketPort();

// True once the RADIUS settings thread's first pass is done (its sockets
// opened or their failures reported).
bool RadiusStartPassDone();
