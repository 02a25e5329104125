// WDPPacket: one datagram on its way to a WDP worker. Made by a receive
// thread, the splitter of concatenated PDUs, the SAR reassembly or the WTLS
// glue; owned by exactly one thread at a time (std::unique_ptr), and freed by
// the worker that ran its handler. The packet keeps its socket alive, so a
// reply never goes out on a descriptor number that a stop has reused.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "platform/sockets.h"

// The WAP ports: connectionless WSP, WTP, and the same two over WTLS.
inline constexpr uint16_t kWDPPortConnectionLess = 9200;
inline constexpr uint16_t kWDPPortConnectionOriented = 9201;
inline constexpr uint16_t kWDPPortWTLSConnectionLess = 9202;
inline constexpr uint16_t kWDPPortWTLSConnectionOriented = 9203;

struct WDPPacket;

// What a worker runs for a packet; null means WDPProcessPacket.
using WDPPacketHandler = void (*)(WDPPacket* packet);

struct WDPPacket {
  plat::SocketRef socket;      // the socket the datagram came in on; replies leave from it
  uint16_t local_port = 0;     // WAP port of that socket, host order
  sockaddr_in peer{};          // the sender; replies go to it
  uint8_t child = 0;           // 1: split from a concatenation or joined by SAR (not counted again)
  uint8_t wtls = 0;            // 1: came decrypted from WTLS; replies go back through it
  std::vector<uint8_t> data;   // the datagram's bytes; its size is the length
  WDPPacketHandler handler = nullptr;
  // The Aborts that the parts of one concatenated datagram may still cause
  // between them, shared by those parts; none for any other packet.
  std::shared_ptr<std::atomic<uint32_t>> aborts_left;

  uint32_t length() const { return static_cast<uint32_t>(data.size()); }
  // Peer address and port as stored in the socket address (network order).
  uint32_t peer_address() const { return peer.sin_addr.s_addr; }
  uint16_t peer_port() const { return peer.sin_port; }
  // True for datagrams of the connectionless ports.
  bool connection_less() const {
    return local_port == kWDPPortConnectionLess || local_port == kWDPPortWTLSConnectionLess;
  }
};

using WDPPacketPtr = std::unique_ptr<WDPPacket>;

// A child of parent (socket, local port, peer, WTLS flag and Abort allowance
// shared; child flag set; handler WDPProcessPacket) holding bytes
// [data, data + length).
WDPPacketPtr MakeChildPacket(const WDPPacket& parent, const uint8_t* data, size_t length);
