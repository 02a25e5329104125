// The packet dispatcher: the default handler of every WDPPacket. It tells a
// push relay request from WAP traffic, serves connectionless WSP, parses the
// WTP header of connection-oriented traffic, hands received Acks, Negative
// Acks and Aborts to their waiting transactions, starts WSP Connect and
// method handling, answers Disconnect, Suspend and Resume itself, splits
// concatenated datagrams and answers what it refuses with a WTP Abort.
//
// Runs on WDP workers, many at once, one packet each. Holds at most one
// session use and one transaction at a time and takes no lock of its own.
// Every field is read within the datagram: a header, TPI or length that
// runs past the end makes the PDU malformed, never an over-read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gateway/identity/client_sessions.h"
#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wdp_sockets.h"
#include "gateway/wap/wsp_connect.h"
#include "gateway/wap/wsp_method.h"
#include "gateway/wap/wtp_sar.h"
#include "gateway/wap/wtp_transactions.h"

// Pause after each part of a concatenation that needed a new worker, so
// that the parts are served in order.
inline constexpr uint32_t kWTPSplitPauseMs = 500;
// Pauses one split makes at most: later parts are handed on without one, so
// a datagram holds its worker for at most 2 s of pauses however many of its
// parts start workers.
inline constexpr uint32_t kWTPSplitMaxPauses = 4;
// Parts taken from one concatenated datagram at most.
inline constexpr uint32_t kWTPSplitMaxParts = 255;
// Aborts that the parts of one concatenated datagram cause between them at
// most, however many of them are malformed: the sender's address is not
// verified, so the gateway must not answer one datagram with many.
inline constexpr uint32_t kWTPSplitMaxAborts = 1;
// Largest client message of a connectionless client's new session.
inline constexpr uint32_t kWSPConnectionLessMaxMessage = 16384;

// Handles one packet; the worker frees it afterwards.
void WDPProcessPacket(WDPPacket* packet);

// Splits the concatenated datagram [start, end) (start at its 0x00 byte)
// into child packets, each handed to a worker. Parts are taken up to the
// last complete one, at most kWTPSplitMaxParts of them, and not after a stop;
// empty parts are skipped. The parts share an allowance of
// kWTPSplitMaxAborts Aborts. A part is never split again: a part that is
// itself a concatenation is a malformed PDU.
void WTPSplitConcatenated(WDPPacket* packet, const uint8_t* start, const uint8_t* end);

// Where the WSP data of a connection-oriented PDU starts: after the fixed
// header and, with CON set, the Transport Information Items. Negative when
// the header or a TPI runs past the end of the datagram (malformed).
long WTPDataOffset(const uint8_t* data, size_t length, const WTPHeaderInfo& header);
// The same offset, found without the debug lines about the items (for readers
// that only look at the datagram, such as the masking of its dump).
long WTPDataOffsetNoLog(const uint8_t* data, size_t length, const WTPHeaderInfo& header);

// Reads the length prefix of the concatenated part at p (one byte below 0x80,
// or two bytes of 15 bits with the high bit set) into part and moves p past
// it. False, p unchanged, when a two-byte prefix runs past end. The part's
// bytes themselves are not checked against end.
inline bool WTPReadPartLength(const uint8_t*& p, const uint8_t* end, size_t& part) {
  if (p >= end) return false;
  if (*p & 0x80) {
    if (end - p < 2) return false;
    part = (static_cast<size_t>(p[0] & 0x7F) << 8) | p[1];
    p += 2;
  } else {
    part = *p;
    p += 1;
  }
  return true;
}

// The calls the dispatcher makes into the WSP and SAR handlers, and the
// hand-over of split parts to workers. They are the real functions; tests
// put their own in.
struct WDPDispatchCalls {
  WSPSessionHandle (*process_connect)(WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                                      const uint8_t* pdu);
  void (*process_method)(WSPSession* session, WTPTransaction* transaction, WDPPacket* packet,
                         const WTPHeaderInfo* header, const uint8_t* pdu);
  void (*sar_process_segment)(WSPSession* session, WDPPacket* packet, const WTPHeaderInfo* header,
                              const uint8_t* wsp_data);
  void (*sar_free_peer)(uint32_t address, uint16_t port);
  WDPHandOver (*hand_to_worker)(WDPPacketPtr& packet);
};

// A copy of the calls in use (each read atomically).
WDPDispatchCalls DispatchCalls();
// The real calls.
WDPDispatchCalls DefaultDispatchCalls();
// Test seam: replaces the calls (null restores the real ones). Safe while
// packets are processed: a packet already dispatched may still see the
// calls it started with.
void SetDispatchCallsForTest(const WDPDispatchCalls* calls);
