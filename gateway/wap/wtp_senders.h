// The small WTP PDU senders that every WTP Part uses: the datagram send, the
// Ack, the Abort and the empty WSP Reply. Any WDP worker calls them; they
// take no lock of their own (statistics and log locks inside). Every PDU
// sent is hex-dumped to the debug log.
#pragma once
#include <cstdint>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

// Abort types and the reasons the gateway sends.
inline constexpr uint8_t kWTPAbortProvider = 0;
inline constexpr uint8_t kWTPAbortUser = 1;
inline constexpr uint8_t kWTPReasonNoResponse = 0x08;  // provider: no acknowledgement in time
inline constexpr uint8_t kWTPReasonProtoErr = 0xE0;    // user: unsupported or malformed request
inline constexpr uint8_t kWTPReasonDisconnect = 0xE1;  // user: no session
inline constexpr uint8_t kWTPReasonCongestion = 0xE4;  // user: no memory for a segmented Invoke
inline constexpr uint8_t kWTPReasonConnectErr = 0xE5;  // user: the Connect was not served

// Sends one datagram to the packet's peer: through WTLS for a packet that
// came over WTLS, else from the packet's socket. 1 when handed to the
// network, 0 otherwise (callers do not look at it).
int WDPSendData(WDPPacket* packet, const uint8_t* data, uint32_t length);

// Ack 0x18, TIDh, TIDl; counts 3 bytes sent.
void WTPSendAck(WDPPacket* packet, const WTPHeaderInfo* header);

// Abort 0x20 | type, TIDh, TIDl, reason; counts 4 bytes sent. A part of a
// concatenated datagram sends it only while the datagram's allowance lasts
// (kWTPSplitMaxAborts); otherwise a debug line and nothing is sent.
void WTPSendAbort(WDPPacket* packet, const WTPHeaderInfo* header, uint8_t abort_type, uint8_t reason);

// Result with the empty WSP Reply 0x12, TIDh, TIDl, 0x04, 0x20, 0x01, 0x80;
// counts 7 bytes sent. No transaction, no retransmission.
void WSPSendEmptyReply(WDPPacket* packet, const WTPHeaderInfo* header);
