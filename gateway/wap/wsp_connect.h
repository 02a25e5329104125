// WSP Connect: negotiates a phone's session and answers with a ConnectReply.
// Placeholder: makes the client's session and sends no reply.
#pragma once
#include <cstdint>

#include "gateway/identity/client_sessions.h"
#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

// Serves the Connect PDU at pdu (inside the packet's data) of the Invoke
// parsed into header. The client's new session with the use that made it,
// which the caller releases; empty when no session was made.
WSPSessionHandle WSPProcessConnect(WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                              const uint8_t* pdu);
