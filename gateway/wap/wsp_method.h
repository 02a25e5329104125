// WSP method invocation: serves a Get, Post or Head of a phone.
// Placeholder: a connection-oriented request gets the empty Reply; a
// connectionless one gets nothing.
#pragma once
#include <cstdint>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

struct WSPSession;

// Serves the request PDU at pdu (inside the packet's data) for the client's
// session; transaction and header are null for connectionless requests.
void WSPProcessMethod(WSPSession* session, WTPTransaction* transaction, WDPPacket* packet,
                      const WTPHeaderInfo* header, const uint8_t* pdu);
