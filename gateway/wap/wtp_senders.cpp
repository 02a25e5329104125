// WTP PDU senders. Any WDP worker; no lock of their own.
#include "gateway/wap/wtp_senders.h"

#include <cerrno>
#include <sys/socket.h>

#include "gateway/core/logs.h"
#include "gateway/core/stats.h"
#include "gateway/core/tls.h"

// Returns 1 only when the whole datagram left in one call: through WTLS when WTLSSendData is not
// negative, else when sendto wrote every byte; a missing or closing socket gives 0 without a send.
int WDPSendData(WDPPacket* packet, const uint8_t* data, uint32_t length) {
  if (packet->wtls) return WTLSSendData(packet, data, length) >= 0 ? 1 : 0;
  if (!packet->socket || packet->socket->closing()) return 0;
  ssize_t rc;
  // A send cut by a signal (EINTR) is tried again; any other error ends the loop.
  do {
    rc = ::sendto(packet->socket->fd(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&packet->peer),
                  sizeof packet->peer);
  } while (rc < 0 && errno == EINTR);
  return rc == static_cast<ssize_t>(length) ? 1 : 0;
}

void WTPSendAck(WDPPacket* packet, const WTPHeaderInfo* header) {
  const uint8_t pdu[3] = {0x18, WTPResponderTidHigh(*header), WTPResponderTidLow(*header)};
  WriteDebugLog("Debug:  Send ACK");
  DebugHexDump(pdu, sizeof pdu);
  WDPSendData(packet, pdu, sizeof pdu);
  // The bytes are counted whether or not the send succeeded.
  StatsBytesOut(sizeof pdu);
}

namespace {

// Takes one of the Aborts the packet's datagram may still cause; false when
// none is left. Packets without an allowance may always send.
bool TakeAbort(const WDPPacket* packet) {
  if (!packet->aborts_left) return true;
  uint32_t left = packet->aborts_left->load();
  // On failure compare_exchange_weak reloads left, so a worker racing another sees its decrement:
  // with left 1, one takes the last Abort and the other reads 0 and gets false.
  do {
    if (left == 0) return false;
  } while (!packet->aborts_left->compare_exchange_weak(left, left - 1));
  return true;
}

}  // namespace

void WTPSendAbort(WDPPacket* packet, const WTPHeaderInfo* header, uint8_t abort_type, uint8_t reason) {
  // A withheld Abort is neither sent nor counted.
  if (!TakeAbort(packet)) {
    WriteDebugLog("Debug:  Abort not sent, the datagram has had its Abort");
    return;
  }
  const uint8_t pdu[4] = {static_cast<uint8_t>(0x20 | abort_type), WTPResponderTidHigh(*header),
                          WTPResponderTidLow(*header), reason};
  DebugHexDump(pdu, sizeof pdu);
  WDPSendData(packet, pdu, sizeof pdu);
  StatsBytesOut(sizeof pdu);
}

void WSPSendEmptyReply(WDPPacket* packet, const WTPHeaderInfo* header) {
  const uint8_t pdu[7] = {0x12, WTPResponderTidHigh(*header), WTPResponderTidLow(*header), 0x04, 0x20, 0x01, 0x80};
  DebugHexDump(pdu, sizeof pdu);
  WDPSendData(packet, pdu, sizeof pdu);
  StatsBytesOut(sizeof pdu);
}
