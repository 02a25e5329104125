// WTP result delivery: sends one WSP reply as the Result of the phone's
// transaction (segmented and retransmitted as acknowledgements require).
// Placeholder: the reply is sent once, unsegmented and unacknowledged.
#pragma once
#include <cstdint>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

struct WSPSession;

// Delivers pdu (length bytes: WTP Result header and WSP PDU, or a
// connectionless reply) to the packet's peer; returns when the delivery has
// ended. session is not used; transaction and header may be null
// (connectionless). The PDU stays the caller's; its RID bit may be set.
void WTPSendResult(WSPSession* session, WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                   uint8_t* pdu, uint32_t length);
