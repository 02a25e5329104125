// Push relay. Runs on a WDP worker; the session and transaction tables take
// their own locks inside the calls; the relay sends with sendto from the
// gateway socket named in the request, bypassing WTLS and statistics.
#include "gateway/wap/push_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/wap/wdp_sockets.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/wap/wtp_transactions.h"
#include "platform/clock.h"

namespace {

constexpr size_t kSendFromOffset = 6;
constexpr size_t kPhoneOffset = 22;
constexpr uint32_t kWaitStepMs = 1000;

// Port and address of the IPv4 socket address at data + offset (the family
// and the zero bytes are layout, not identity).
sockaddr_in ReadAddress(const uint8_t* data, size_t offset) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_port, data + offset + 2, sizeof a.sin_port);
  std::memcpy(&a.sin_addr.s_addr, data + offset + 4, sizeof a.sin_addr.s_addr);
  return a;
}

void Send(const plat::SocketRef& socket, const sockaddr_in& to, const std::vector<uint8_t>& pdu) {
  if (socket->closing()) return;
  ssize_t rc;
  do {
    rc = ::sendto(socket->fd(), pdu.data(), pdu.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
  } while (rc < 0 && errno == EINTR);
}

// Seconds of a setting as milliseconds of the tick, saturated.
uint32_t SecondsToMs(uint32_t seconds) {
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// Byte i of the PDU, zero past its end.
uint8_t At(const std::vector<uint8_t>& pdu, size_t i) { return i < pdu.size() ? pdu[i] : 0; }

// Sends the push and waits for the phone's answer until it acknowledges,
// aborts twice, goes away, or WTPAckTimeout runs out.
void DeliverWithTransaction(const plat::SocketRef& socket, const sockaddr_in& phone, std::vector<uint8_t>& pdu,
                            WTPTransaction* transaction) {
  const auto settings = Settings();
  const uint32_t ack_timeout_ms = SecondsToMs(settings->WTPAckTimeout);
  const uint32_t resend_ms = SecondsToMs(settings->WTPAckTimeoutResend);
  const uint32_t start = plat::TickMs();
  uint32_t last_send = start;
  Send(socket, phone, pdu);
  pdu[0] |= 0x01;  // every later send is a retransmission
  bool retried = false;
  std::vector<uint8_t> got;
  while (StopFlag.load() == 0 && !transaction->done.load()) {
    if (plat::TickMs() - start >= ack_timeout_ms) break;
    if (transaction->peer_gone.load()) {
      transaction->done.store(1);
      break;
    }
    if (WTPTakeLastPdu(transaction, &got)) {
      const uint8_t type = (got[0] >> 3) & 0x07;
      if (type == kWTPAck) {
        if (got[0] & 0x04) {
          const std::vector<uint8_t> ack = {0x1C, pdu[1], pdu[2]};
          WriteDebugLog("Debug:  WAP Push TID Tve/Tok");
          DebugHexDump(ack.data(), ack.size());
          Send(socket, phone, ack);
        }
        transaction->done.store(1);
      } else if (type == kWTPAbort && !retried) {
        WriteDebugLog("Debug:  WAP Push, try setting TIDnew flag");
        pdu[0] &= static_cast<uint8_t>(~0x01);
        pdu[3] |= 0x20;
        retried = true;
        last_send = plat::TickMs();
        Send(socket, phone, pdu);
      } else {
        transaction->done.store(1);
      }
    }
    if (transaction->done.load()) break;
    if (plat::TickMs() - last_send >= resend_ms) {
      last_send = plat::TickMs();
      WriteDebugLog("Debug:  WAP Push re-transmit");
      Send(socket, phone, pdu);
    }
    transaction->event.Wait(kWaitStepMs);
  }
}

}  // namespace

void WDPProcessPushRelay(WDPPacket* packet) {
  const uint8_t* data = packet->data.data();
  if (packet->data.size() < kPushRelayMinLength) return;
  char sender[INET_ADDRSTRLEN] = {};
  FormatIPAddress(&packet->peer, sender, sizeof sender);
  if (!IsLocalAddress(sender)) return;

  const sockaddr_in from = ReadAddress(data, kSendFromOffset);
  const sockaddr_in phone = ReadAddress(data, kPhoneOffset);
  plat::SocketRef socket = WDPFindBoundSocket(kWDPPortConnectionOriented, from.sin_addr.s_addr, from.sin_port);
  if (!socket) return;

  std::vector<uint8_t> pdu(data + kPushRelayHeaderLength, data + packet->data.size());
  if (DebugOn()) {
    char from_text[INET_ADDRSTRLEN] = {};
    char phone_text[INET_ADDRSTRLEN] = {};
    FormatIPAddress(&from, from_text, sizeof from_text);
    FormatIPAddress(&phone, phone_text, sizeof phone_text);
    WriteDebugLog((std::string("Sending WAP Push from ") + from_text + " to " + phone_text).c_str());
    DebugHexDump(pdu.data(), pdu.size());
  }

  // Class 0 (also a PDU too short to carry the class): sent once.
  if ((At(pdu, 3) & 0x03) == 0) {
    Send(socket, phone, pdu);
    return;
  }

  WSPSessionHandle session = WSPFindSession(phone.sin_addr.s_addr, phone.sin_port);
  if (!session) {
    WriteDebugLog("Debug:  No session for push");
    return;
  }
  if (!WSPBeginPush(session.get())) {
    WriteDebugLog("Debug:  push already in progress on session");
    WSPReleaseSessionHandle(session);
    return;
  }
  // The phone's acknowledgements carry the pushed TID with its top bit set.
  const uint16_t tid = static_cast<uint16_t>(((pdu[1] | 0x80) << 8) | pdu[2]);
  WTPTransactionRef transaction = WTPAllocTransaction(phone.sin_addr.s_addr, phone.sin_port, tid);
  if (transaction) {
    DeliverWithTransaction(socket, phone, pdu, transaction.get());
    WTPReleaseTransaction(transaction);
    WTPFreeTransaction(phone.sin_addr.s_addr, phone.sin_port, tid);
  }
  WSPEndPush(session.get());
  WSPReleaseSessionHandle(session);
}
