// WTP PDU senders. Any WDP worker; no lock of their own.
#include "gateway/wap/wtp_senders.h"

#include <cerrno>
#include <sys/socket.h>

#include "gateway/core/logs.h"
#include "gateway/core/stats.h"

int WDPSendData(const WDPPacket* packet, const uint8_t* data, uint32_t length) {
  if (packet->wtls) {
    // Replies to decrypted WTLS data go back through the WTLS glue, which
    // is not part of this build yet: nothing can carry the flag until then.
    return 0;
  }
  if (!packet->socket || packet->socket->closing()) return 0;
  ssize_t rc;
  do {
    rc = ::sendto(packet->socket->fd(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&packet->peer),
                  sizeof packet->peer);
  } while (rc < 0 && errno == EINTR);
  return rc == static_cast<ssize_t>(length) ? 1 : 0;
}

void WTPSendAck(const WDPPacket* packet, const WTPHeaderInfo* header) {
  const uint8_t pdu[3] = {0x18, WTPResponderTidHigh(*header), WTPResponderTidLow(*header)};
  WriteDebugLog("Debug:  Send ACK");
  DebugHexDump(pdu, sizeof pdu);
  WDPSendData(packet, pdu, sizeof pdu);
  StatsBytesOut(sizeof pdu);
}

void WTPSendAbort(const WDPPacket* packet, const WTPHeaderInfo* header, uint8_t abort_type, uint8_t reason) {
  const uint8_t pdu[4] = {static_cast<uint8_t>(0x20 | abort_type), WTPResponderTidHigh(*header),
                          WTPResponderTidLow(*header), reason};
  DebugHexDump(pdu, sizeof pdu);
  WDPSendData(packet, pdu, sizeof pdu);
  StatsBytesOut(sizeof pdu);
}

void WSPSendEmptyReply(const WDPPacket* packet, const WTPHeaderInfo* header) {
  const uint8_t pdu[7] = {0x12, WTPResponderTidHigh(*header), WTPResponderTidLow(*header), 0x04, 0x20, 0x01, 0x80};
  DebugHexDump(pdu, sizeof pdu);
  WDPSendData(packet, pdu, sizeof pdu);
  StatsBytesOut(sizeof pdu);
}
