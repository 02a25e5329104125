// WDP sockets and receive threads: the start and stop of the WDP side, the
// WAP port sockets (256 slots per port), one receive thread per bound
// socket, and the hand-over of each datagram to a WDP worker (a parked one
// from WDPThreadQ, else a new ThreadWDPProcessPacket).
//
// Threads: ThreadWDPReceive (one per bound socket), ThreadWDPProcessPacket
// (workers, at most kWDPMaxWorkers alive at once). Locks: one per port's
// socket array, held while the array is filled, searched or closed (thread
// starts and log lines nest inside); the WDPThreadQ lock (see thread_queue.h).
#pragma once
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "gateway/identity/thread_queue.h"
#include "gateway/wap/wdp_packet.h"
#include "platform/crit_sec.h"
#include "platform/sockets.h"

inline constexpr uint32_t kWDPPortSlots = 256;          // sockets per WAP port
inline constexpr int kWDPReceiveBuffer = 262144;        // SO_RCVBUF of each socket
inline constexpr size_t kWDPReceiveBlock = 65536;       // largest datagram read
inline constexpr int kWDPReceiveWaitSeconds = 20;       // receive wait between stop checks
inline constexpr int kWDPReceiveBatch = 32;             // datagrams read between two waits
inline constexpr uint32_t kWDPSocketErrorPauseMs = 2000;
inline constexpr size_t kWDPIPAddressMax = 49;          // IPAddress as the binder reads it
inline constexpr size_t kWDPHostNameSize = 250;
inline constexpr uint32_t kWDPMaxHostAddresses = 255;
// Live WDP workers at most; a datagram that would need one more is dropped,
// so that a flood cannot exhaust the process's threads.
inline constexpr uint32_t kWDPMaxWorkers = 1000;

// The sockets of one WAP port: slots filled from 0 upward by WDPBindPort,
// null when empty. A socket that could not be bound stays in its slot until
// the stop function closes it.
struct WDPPortSockets {
  plat::CritSec lock;
  std::array<plat::SocketRef, kWDPPortSlots> slots;
};

// The arrays of the four WAP ports (9200 and 9201 belong to the WDP side,
// 9202 and 9203 to the WTLS glue, which fills them with WDPBindPort too);
// null for any other port.
WDPPortSockets* WAPPortSockets(uint16_t port);

// True when peer is one of this machine's own WAP ports (9200 to 9203 on a
// loopback address or an address of this machine). Nothing is ever sent
// back to such a source: two WAP ports of one host (or a forged datagram
// naming one as its sender) would otherwise answer each other for ever.
bool WDPFromOwnWAPPort(const sockaddr_in& peer);

// True when the datagram reads as one WTLS alert record (content type
// alert, nothing after the record). Alerts are never answered: an answer
// to an alert could be answered in turn.
bool WDPIsWTLSAlertRecord(const uint8_t* data, size_t length);

// The worker queue of the WDP side and its operations.
using WDPThreadQType = ThreadQ<WDPPacketPtr>;
extern WDPThreadQType WDPThreadQ;
int AddToWDPThreadQ(WDPThreadQType& queue, WDPThreadQType::Entry* entry);
int DispatchWDPThreadQ(WDPThreadQType& queue, WDPPacketPtr& packet);
void CleanWDPThreadQ(WDPThreadQType& queue);
void FlushWDPThreadQ(WDPThreadQType& queue);

// Start of the WDP side: clears the transaction and reassembly tables,
// starts ThreadWTPSarInactivity and, unless the instance is WTLS-only, binds
// 9200 and 9201 with the handler WDPProcessPacket. 1 (also when nothing
// could be bound).
int InitWDP();

// Closes every socket of 9200 and 9201 (their receive threads wake and end)
// and wakes the parked workers. 1.
int StopWDP();

// After every thread has ended: the locks live for the process, so only the
// tables' contents go. 1.
int WDPDeleteLocks();

// Binds port by BindWildcardIP, IPAddress and the host's addresses (read from
// TOLVA.INI now) into sockets, each with its receive thread running handler.
// 1 when at least one socket was bound and its thread started, else 0
// (always 0 for 9200 and 9202 while DisableConnectionLess is on).
int WDPBindPort(WDPPortSockets& sockets, uint16_t port, WDPPacketHandler handler);

// The local addresses ("*" for every address) that sockets of port are bound
// to, in slot order (the start summary).
std::vector<std::string> WDPBoundAddresses(uint16_t port);

// Creates a UDP socket into slot, binds it to address (dotted text; empty:
// the wildcard address) and port and starts its ThreadWDPReceive. 1 on
// success; 0 after a debug line (a socket that failed to bind stays in slot).
int WDPOpenSocket(plat::SocketRef& slot, uint16_t port, const char* address, WDPPacketHandler handler);

// How WDPHandToWorker placed a packet.
enum WDPHandOver { kWDPDropped = 0, kWDPHandedToParked = 1, kWDPStartedWorker = 2 };

// Hands packet to a parked worker or to a new ThreadWDPProcessPacket. On
// kWDPDropped the packet is freed ("Thread init error!", or the worker limit).
WDPHandOver WDPHandToWorker(WDPPacketPtr& packet);

// The bound socket of port's array whose local address and port (network
// order) are these; null when none.
plat::SocketRef WDPFindBoundSocket(uint16_t port, uint32_t address, uint16_t port_n);

// Number of live WDP workers (tests).
uint32_t WDPLiveWorkers();
