// WTP result delivery (placeholder: one send, no retransmission).
#include "gateway/wap/wtp_result.h"

#include "gateway/wap/wtp_senders.h"

void WTPSendResult(WSPSession*, WTPTransaction*, WDPPacket* packet, const WTPHeaderInfo*, uint8_t* pdu,
                   uint32_t length) {
  WDPSendData(packet, pdu, length);
}
