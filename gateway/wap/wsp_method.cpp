// WSP method invocation (placeholder: the empty Reply).
#include "gateway/wap/wsp_method.h"

#include "gateway/wap/wtp_senders.h"

void WSPProcessMethod(WSPSession*, WTPTransaction*, WDPPacket* packet, const WTPHeaderInfo* header, const uint8_t*) {
  if (header) WSPSendEmptyReply(packet, header);
}
