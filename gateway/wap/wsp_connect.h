// WSP Connect: negotiates a phone's session and answers with a ConnectReply.
// Placeholder: makes the client's session and sends no reply.
#pragma once
#include <cstdint>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

struct WSPSession;

// Serves the Connect PDU at pdu (inside the packet's data) of the Invoke
// parsed into header. The new session, held once for the caller, who
// releases it; null when no session was made.
WSPSession* WSPProcessConnect(WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                              const uint8_t* pdu);
