// WSP Connect (placeholder: the session only, no ConnectReply).
#include "gateway/wap/wsp_connect.h"

WSPSession* WSPProcessConnect(WTPTransaction*, WDPPacket*, const WTPHeaderInfo*, const uint8_t*) { return nullptr; }
