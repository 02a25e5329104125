// Push relay: a sender on the gateway's own machine has the gateway deliver
// a WAP push to a phone by sending it a relay request on a WAP port:
//   bytes 0-5   "VEKWAP" (any case)
//   bytes 6-21  IPv4 socket address to send from (family, port, address,
//               8 zero bytes): one of the gateway's 9201 sockets
//   bytes 22-37 IPv4 socket address of the phone (same layout)
//   bytes 38..  the WTP PDU, sent unchanged at first
// A push of class 0 is sent once; any other waits for the phone's
// acknowledgement through a WTP transaction, resending as the settings say.
// Runs on a WDP worker (tied up for up to WTPAckTimeout seconds); holds one
// session use and one transaction, and takes no lock of its own.
#pragma once
#include <cstddef>

#include "gateway/wap/wdp_packet.h"

inline constexpr size_t kPushRelayMinLength = 39;
inline constexpr size_t kPushRelayHeaderLength = 38;

// Serves one relay request (the dispatcher has recognised it). Requests from
// a sender off this machine, or naming no 9201 socket, are dropped silently.
void WDPProcessPushRelay(WDPPacket* packet);
