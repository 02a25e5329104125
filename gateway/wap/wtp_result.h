// WTP result delivery: sends one WSP reply (a ConnectReply or a method's
// Reply) as the Result of the phone's WTP transaction. A reply larger than the
// segment size goes out in segments, grouped, each group end waiting for its
// acknowledgement, missing segments resent on a Negative Acknowledgement and
// the group and segment sizes adapted to retransmissions and to the phone's
// Maximum Group Size; a smaller one is sent whole and retransmitted until
// answered. No answer in time ends the transaction with a provider Abort.
//
// Runs on the WDP worker that serves the request and blocks only that worker
// until the delivery ends; every wait is cut into slices of at most a second
// that test StopFlag. Meets the dispatcher only through the transaction
// record (its own lock around the last received PDU, then its event).
#pragma once
#include <cstdint>
#include <vector>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

struct WSPSession;

// Pause between the segments of one group, and after each sequence number
// that a Negative Acknowledgement lists.
inline constexpr uint32_t kWTPSarSegmentPauseMs = 200;
inline constexpr uint32_t kWTPSarNackPauseMs = 500;
// Longest single wait for the transaction's event.
inline constexpr uint32_t kWTPResultWaitStepMs = 1000;
// At most this many segments carry one reply (sequence numbers are one byte).
inline constexpr uint32_t kWTPSarMaxSegments = 255;
// Hard limit of the sequence number: a segment number never exceeds it.
inline constexpr uint32_t kWTPSarMaxPsn = 255;
// Smallest segment size used: segment 0 must carry the 3-byte Result header
// and at least one byte of the reply.
inline constexpr uint32_t kWTPSarMinSegmentSize = 4;
// Every this many retransmissions the group size falls by one (not below 1).
inline constexpr uint32_t kWTPSarShrinkEvery = 5;
// Bytes of the Segmented Result header (type, TID, sequence number).
inline constexpr uint32_t kWTPSegmentHeaderLength = 4;

// Delivers pdu (length bytes: the WTP Result header 0x12 or 0x16 with the
// responder TID and the WSP PDU, or a connectionless reply) to the packet's
// peer and returns when the delivery has ended. session is not used; without
// a transaction the reply is sent once. The PDU stays the caller's; its RID
// bit is set for the retransmissions of an unsegmented delivery.
void WTPSendResult(WSPSession* session, WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                   uint8_t* pdu, uint32_t length);

// Builds segment psn, which carries the PDU's bytes [offset, end), into out
// (replaced): segment 0 is those bytes (the Result header included) with GTR
// and TTR cleared in byte 0 and GTR set when window is 1; a later segment is
// 0x30, TIDh, TIDl, psn, then the bytes, with TTR when end reaches length,
// else GTR when psn + 1 is a multiple of window. Returns out's size.
uint32_t WTPSarBuildSegment(const uint8_t* pdu, uint32_t length, std::vector<uint8_t>& out, uint32_t offset,
                            uint32_t end, uint32_t window, uint32_t psn, const WTPHeaderInfo& header);

// Sends one built segment; a retransmission gets RID in byte 0 and is not
// counted in the bytes sent. offset is the segment's place in the reply of
// total_length bytes (for the debug log).
void WTPSarSendSegment(WDPPacket* packet, std::vector<uint8_t>& segment, bool retransmission, uint32_t offset,
                       uint32_t total_length);
