// Packet dispatcher and splitter of concatenated datagrams. Runs on WDP
// workers; takes no lock of its own (the tables take theirs inside the
// calls). Bytes are read only inside the datagram.
#include "gateway/wap/wtp_dispatch.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <new>
#include <vector>

#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/wap/push_relay.h"
#include "gateway/wap/wsp_log_mask.h"
#include "gateway/wap/wdp_sockets.h"
#include "gateway/wap/wtp_senders.h"
#include "platform/clock.h"

namespace {

// WSP PDU types that the dispatcher tells apart.
constexpr uint8_t kWSPConnect = 0x01;
constexpr uint8_t kWSPDisconnect = 0x05;
constexpr uint8_t kWSPSuspend = 0x08;
constexpr uint8_t kWSPResume = 0x09;
constexpr uint8_t kWSPGet = 0x40;
constexpr uint8_t kWSPHead = 0x42;
constexpr uint8_t kWSPPost = 0x60;

// The calls in use, one atomic word each: a test may replace them while a
// worker of an earlier test still reads them. Made at first use, never null.
struct CurrentCalls {
  explicit CurrentCalls(const WDPDispatchCalls& c) { Store(c); }

  std::atomic<decltype(WDPDispatchCalls::process_connect)> process_connect;
  std::atomic<decltype(WDPDispatchCalls::process_method)> process_method;
  std::atomic<decltype(WDPDispatchCalls::sar_process_segment)> sar_process_segment;
  std::atomic<decltype(WDPDispatchCalls::sar_free_peer)> sar_free_peer;
  std::atomic<decltype(WDPDispatchCalls::hand_to_worker)> hand_to_worker;

  void Store(const WDPDispatchCalls& c) {
    process_connect.store(c.process_connect);
    process_method.store(c.process_method);
    sar_process_segment.store(c.sar_process_segment);
    sar_free_peer.store(c.sar_free_peer);
    hand_to_worker.store(c.hand_to_worker);
  }
  WDPDispatchCalls Load() const {
    WDPDispatchCalls c;
    c.process_connect = process_connect.load();
    c.process_method = process_method.load();
    c.sar_process_segment = sar_process_segment.load();
    c.sar_free_peer = sar_free_peer.load();
    c.hand_to_worker = hand_to_worker.load();
    return c;
  }
};

CurrentCalls& Current() {
  static CurrentCalls calls(DefaultDispatchCalls());
  return calls;
}

bool IsPushRelayRequest(const WDPPacket& packet) {
  static const char kMagic[] = "VEKWAP";
  if (packet.length() < kPushRelayMinLength) return false;
  for (size_t i = 0; i < 6; ++i)
    if (std::toupper(packet.data[i]) != kMagic[i]) return false;
  return true;
}

void LogInbound(const WDPPacket& packet) {
  if (!DebugOn()) return;
  WriteDebugLog(packet.connection_less() ? "Inbound request (connection-less)"
                                         : "Inbound request (connection-oriented)");
  char address[INET_ADDRSTRLEN] = {};
  FormatIPAddress(&packet.peer, address, sizeof address);
  DebugLogf("%u bytes received from %s:%u", packet.length(), address,
            static_cast<unsigned>(ntohs(packet.peer.sin_port)));
  // Credentials the phone sends in its headers never reach the log; without
  // memory for the masked copy there is no dump.
  try {
    const std::vector<uint8_t> shown =
        WSPMaskCredentialsForLog(packet.data.data(), packet.data.size(), packet.connection_less());
    DebugHexDump(shown.data(), shown.size());
  } catch (const std::bad_alloc&) {
  }
}

// False when no session could be made (nothing is served then).
bool ProcessConnectionLess(WDPPacket* packet, WSPSessionHandle& session) {
  const uint32_t address = packet->peer_address();
  if (!session) {
    session = WSPAllocSessionHandle(address, 0);
    if (!session) return false;
    WSPSetMaxMessageSize(session.get(), kWSPConnectionLessMaxMessage);
  }
  // Byte 0 is the WSP transaction id; the WSP PDU follows it.
  DispatchCalls().process_method(session.get(), nullptr, packet, nullptr, packet->data.data() + 1);
  char message[kWSPMessageSize] = {};
  if (WSPGetRejectMessage(session.get(), message)) {
    WSPReleaseSessionHandle(session);
    WSPMarkSessionsStale(address, 0);
  }
  return true;
}

// An Ack, Negative Ack or Abort goes to the transaction that waits for it.
void DeliverToTransaction(const WDPPacket* packet, const WTPHeaderInfo& header) {
  const char* processed = header.pdu_type == kWTPAck     ? "Debug:  ACK processed"
                          : header.pdu_type == kWTPNack ? "Debug:  NACK processed"
                                                        : "Debug:  ABORT processed";
  WTPTransactionRef transaction = WTPFindTransaction(packet->peer_address(), packet->peer_port(), header.tid);
  if (!transaction) return;  // nobody waits for it
  WTPStoreLastPdu(transaction.get(), packet->data.data(), packet->data.size());
  WTPReleaseTransaction(transaction);
  WriteDebugLog(processed);
}

// A complete Invoke (TTR set) whose WSP PDU starts at wsp.
void ProcessInvoke(WDPPacket* packet, const WTPHeaderInfo& header, const uint8_t* wsp, WSPSessionHandle& session) {
  const WDPDispatchCalls calls = DispatchCalls();
  const uint32_t address = packet->peer_address();
  const uint16_t port = packet->peer_port();

  WTPTransactionRef duplicate = WTPFindTransaction(address, port, header.tid);
  bool created = false;
  WTPTransactionRef transaction;
  if (!duplicate) {
    transaction = WTPAllocTransaction(address, port, header.tid, &created);
    // Another worker made it in the meantime: this Invoke is its duplicate.
    if (transaction && !created) duplicate = std::move(transaction);
  }
  if (duplicate) {
    WriteDebugLog("Debug:  Duplicate request received");
    WTPReleaseTransaction(duplicate);
    return;
  }
  if (DebugOn()) {
    DebugLogf("TID:  %04X", static_cast<unsigned>(header.tid));
    DebugLogf("TCL:  %u", static_cast<unsigned>(header.tcl));
    DebugLogf("Ack Flag:  %s", header.up ? "set" : "clear");
  }
  if (header.up && header.tcl == 2) WTPSendAck(packet, &header);

  const uint8_t type = wsp[0];
  switch (type) {
    case kWSPConnect:
      DebugLogf("Request:  %X (%s)", static_cast<unsigned>(type), "CONNECT");
      if (session) {
        WTPAbortPeer(address, port);
        WSPReleaseSessionHandle(session);
        WSPMarkSessionsStale(address, port);
        calls.sar_free_peer(address, port);
      }
      session = calls.process_connect(transaction.get(), packet, &header, wsp);
      break;
    case kWSPDisconnect:
      DebugLogf("Request:  %X (%s)", static_cast<unsigned>(type), "DISCONNECT");
      WSPSendEmptyReply(packet, &header);
      WTPAbortPeer(address, port);
      if (session) {
        WSPReleaseSessionHandle(session);
        WSPMarkSessionsStale(address, port);
        calls.sar_free_peer(address, port);
      }
      break;
    case kWSPSuspend:
      DebugLogf("Request:  %X (%s)", static_cast<unsigned>(type), "SUSPEND");
      WSPSendEmptyReply(packet, &header);
      WTPAbortPeer(address, port);
      break;
    case kWSPResume:
      DebugLogf("Request:  %X (%s)", static_cast<unsigned>(type), "RESUME");
      if (session)
        WSPSendEmptyReply(packet, &header);
      else
        WTPSendAbort(packet, &header, kWTPAbortUser, kWTPReasonDisconnect);
      break;
    case kWSPGet:
    case kWSPPost:
    case kWSPHead:
      if (session) {
        calls.process_method(session.get(), transaction.get(), packet, &header, wsp);
        char message[kWSPMessageSize] = {};
        if (WSPGetRejectMessage(session.get(), message)) {
          WSPReleaseSessionHandle(session);
          WSPMarkSessionsStale(address, port);
        }
      } else {
        WriteDebugLog("No connection:  Sending disconnect pdu");
        WTPSendAbort(packet, &header, kWTPAbortUser, kWTPReasonDisconnect);
      }
      break;
    default:
      DebugLogf("Unsupported Request %X", static_cast<unsigned>(type));
      WTPSendAbort(packet, &header, kWTPAbortUser, kWTPReasonProtoErr);
      break;
  }
  if (transaction) {
    WTPReleaseTransaction(transaction);
    WTPFreeTransaction(address, port, header.tid);
  }
}

void ProcessConnectionOriented(WDPPacket* packet, WSPSessionHandle& session) {
  const uint8_t* data = packet->data.data();
  const size_t length = packet->data.size();
  WTPHeaderInfo header;
  WTPParseHeader(data, length, &header);
  if (header.tid_new) WriteDebugLog("Debug:  TIDNew");
  const long offset = WTPDataOffset(data, length, header);
  const bool malformed = offset < 0;

  switch (header.pdu_type) {
    case kWTPAbort:
    case kWTPAck:
    case kWTPNack:
      WriteDebugLog(header.pdu_type == kWTPAck    ? "Request:  ACK"
                    : header.pdu_type == kWTPNack ? "Request:  NACK"
                                                  : "Request:  ABORT");
      if (malformed) {
        WTPSendAbort(packet, &header, kWTPAbortUser, kWTPReasonProtoErr);
        return;
      }
      DeliverToTransaction(packet, header);
      return;
    case kWTPSegmentedInvoke:
    case kWTPInvoke:
      if (header.pdu_type == kWTPSegmentedInvoke || !header.ttr) {
        if (malformed) {
          // Positions as offsets into the datagram: the WSP data would start
          // past its end.
          DebugLogf("Debug:  pWspPdu = %X, pWdp = %X, pWdpEnd = %X", header.header_length, 0u,
                    static_cast<unsigned>(length));
          WTPSendAbort(packet, &header, kWTPAbortUser, kWTPReasonProtoErr);
          return;
        }
        DispatchCalls().sar_process_segment(session.get(), packet, &header, data + offset);
        return;
      }
      if (malformed || static_cast<size_t>(offset) >= length) {
        WTPSendAbort(packet, &header, kWTPAbortUser, kWTPReasonProtoErr);
        return;
      }
      ProcessInvoke(packet, header, data + offset, session);
      return;
    default:
      WTPSendAbort(packet, &header, kWTPAbortUser, kWTPReasonProtoErr);
      return;
  }
}

}  // namespace

WDPDispatchCalls DefaultDispatchCalls() {
  WDPDispatchCalls calls;
  calls.process_connect = WSPProcessConnect;
  calls.process_method = WSPProcessMethod;
  calls.sar_process_segment = WTPSarProcessSegment;
  calls.sar_free_peer = WTPSarFreePeer;
  calls.hand_to_worker = WDPHandToWorker;
  return calls;
}

WDPDispatchCalls DispatchCalls() { return Current().Load(); }

void SetDispatchCallsForTest(const WDPDispatchCalls* calls) { Current().Store(calls ? *calls : DefaultDispatchCalls()); }

namespace {

long DataOffset(const uint8_t* data, size_t length, const WTPHeaderInfo& header, bool log) {
  size_t pos = header.header_length;
  if (pos > length) return -1;
  if (!header.con) return static_cast<long>(pos);
  // Transport Information Items: skipped, not interpreted.
  while (true) {
    if (pos >= length) return -1;  // CON promises an item that is not there
    const uint8_t first = data[pos];
    size_t item;
    if (first & 0x04) {
      if (log) WriteDebugLog("Request includes long TPI");
      if (length - pos < 2) return -1;
      item = 2 + static_cast<size_t>(data[pos + 1]);
    } else {
      if (log) WriteDebugLog("Request includes short TPI");
      item = 1 + static_cast<size_t>(first & 0x03);
    }
    if (item > length - pos) return -1;
    pos += item;
    if (!(first & 0x80) || pos >= length) break;
  }
  return static_cast<long>(pos);
}

}  // namespace

long WTPDataOffset(const uint8_t* data, size_t length, const WTPHeaderInfo& header) {
  return DataOffset(data, length, header, true);
}

long WTPDataOffsetNoLog(const uint8_t* data, size_t length, const WTPHeaderInfo& header) {
  return DataOffset(data, length, header, false);
}

void WDPProcessPacket(WDPPacket* packet) {
  // Nothing is answered to another WAP port of this machine, nor to a WTLS
  // alert (a phone's WTP never sends one): either could come back as an
  // answer to the answer.
  if (!packet->wtls && !packet->child &&
      (WDPFromOwnWAPPort(packet->peer) || WDPIsWTLSAlertRecord(packet->data.data(), packet->data.size()))) {
    WriteDebugLog("Debug:  Datagram from a WAP port of this machine or a WTLS alert, not answered");
    return;
  }
  if (IsPushRelayRequest(*packet)) {
    WDPProcessPushRelay(packet);
    return;
  }
  LogInbound(*packet);
  if (!packet->child) {
    StatsAddRequest();
    StatsBytesIn(packet->length());
  }
  if (packet->data.empty()) return;
  const bool connection_less = packet->connection_less();
  WSPSessionHandle session = WSPFindSession(packet->peer_address(), connection_less ? 0 : packet->peer_port());
  if (connection_less) {
    if (!ProcessConnectionLess(packet, session)) return;
  } else if (packet->data[0] == kWTPConcatenated && !packet->child) {
    WTPSplitConcatenated(packet, packet->data.data(), packet->data.data() + packet->data.size());
  } else {
    // A part that is itself a concatenation reads as a PDU of type 0 and is
    // refused: splitting it again would multiply the parts past every cap.
    ProcessConnectionOriented(packet, session);
  }
  session.reset();
  WriteDebugLog("Request processing complete");
}

void WTPSplitConcatenated(WDPPacket* packet, const uint8_t* start, const uint8_t* end) {
  WriteDebugLog("Disassembling concatenated PDU");
  if (start >= end) return;
  const uint8_t* p = start + 1;
  uint32_t number = 0;
  uint32_t pauses = 0;
  // The parts' Aborts come out of one allowance (each child shares it).
  try {
    packet->aborts_left = std::make_shared<std::atomic<uint32_t>>(kWTPSplitMaxAborts);
  } catch (const std::bad_alloc&) {
    return;  // the phone's retransmission recovers it
  }
  while (p < end) {
    if (number == kWTPSplitMaxParts) {
      WriteDebugLog("Debug:  Concatenated PDU has too many parts, the rest is dropped");
      return;
    }
    size_t part = 0;
    if (!WTPReadPartLength(p, end, part)) {
      WriteDebugLog("Debug:  Concatenated PDU length invalid, exceeds end of packet");
      return;
    }
    ++number;
    DebugLogf("PDU segment #%u length is %u bytes", number, static_cast<unsigned>(part));
    if (part > static_cast<size_t>(end - p)) {
      WriteDebugLog("Debug:  Concatenated PDU length invalid, exceeds end of packet");
      return;
    }
    if (part > 0) {
      WDPPacketPtr child;
      try {
        child = MakeChildPacket(*packet, p, part);
      } catch (const std::bad_alloc&) {
        child.reset();  // this part is skipped
      }
      if (child && DispatchCalls().hand_to_worker(child) == kWDPStartedWorker) {
        if (StopFlag.load() != 0) return;  // the rest is not served after a stop
        if (pauses < kWTPSplitMaxPauses) {
          ++pauses;
          plat::SleepMs(kWTPSplitPauseMs);
        }
      }
    }
    p += part;
  }
}
