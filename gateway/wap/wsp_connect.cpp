// WSP Connect (placeholder: the session only, no ConnectReply).
#include "gateway/wap/wsp_connect.h"

WSPSessionHandle WSPProcessConnect(WTPTransaction*, WDPPacket* packet, const WTPHeaderInfo*, const uint8_t*) {
  return WSPAllocSessionHandle(packet->peer_address(), packet->peer_port());
}
