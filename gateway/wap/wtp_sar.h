// SAR reassembly of segmented Invokes: a phone whose request does not fit in
// one datagram sends its Invoke in segments. They are stored per (peer, TID)
// in WTPSarTable; each group end is acknowledged with its sequence number, or
// answered with a Negative Acknowledgement naming the gaps; the last segment
// joins the message, which goes back to the dispatcher as one child Invoke.
// ThreadWTPSarInactivity sweeps finished and abandoned messages.
//
// Threads: any WDP worker (segments, WTPSarFreePeer) and the sweeper. Locks:
// one per bucket of WTPSarTable, guarding its list and every field of its
// records (segment slots, complete flag, activity time, references); only the
// statistics and log locks are taken under it. The Ack, Negative Ack or Abort
// and the hand-over of the joined Invoke happen after it is left.
// Records are shared like transactions (the table holds one owner, each holder
// another, so memory is never freed under a holder); the reference count says
// whether a worker is still at a record, for the sweeper and WTPSarFreePeer.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wsp_connect.h"
#include "gateway/wap/wtp_transactions.h"

struct WSPSession;

// Buckets of the reassembly table, chosen by WSPAddressHash.
inline constexpr uint32_t kWTPSarTableSize = 256;
// Segment slots of one message: one per packet sequence number.
inline constexpr uint32_t kWTPSarSlots = 256;
// Bytes one message may store at most, headers included: the largest message
// a phone can negotiate. A segment past it is answered with Abort 0xE4.
inline constexpr uint32_t kWTPSarMaxMessage = kWSPUnlimitedMessage;
// Sequence numbers one Negative Acknowledgement lists at most (its count is one byte).
inline constexpr uint32_t kWTPSarMaxNackNumbers = 255;
// WTPSarFreePeer waits in steps of this long for a record's holders.
inline constexpr uint32_t kWTPSarFreePeerWaitMs = 2000;

struct WTPSarReassembly {
  sockaddr_in peer{};         // the phone (family, port and address, rest zero)
  uint16_t tid = 0;           // the Invoke's TID as received
  uint8_t complete = 0;       // the joined Invoke has been handed on
  uint8_t refused = 0;        // the message outgrew kWTPSarMaxMessage; its segments are gone
  uint32_t last_activity = 0; // millisecond tick of the last find, allocation or release
  uint32_t references = 0;    // holders at work on the record
  uint32_t stored_bytes = 0;  // bytes held in the slots
  // By packet sequence number: null, or the stored bytes (number 0: the whole
  // datagram; every other: the datagram from its WSP data on, maybe none).
  std::array<std::unique_ptr<std::vector<uint8_t>>, kWTPSarSlots> segments;
};

using WTPSarRef = std::shared_ptr<WTPSarReassembly>;

// Empties the reassembly table (start and end of the WDP side). Records still
// held elsewhere live on with their holders.
void WTPSarInitTable();

// The record of (address, port, tid) with one more reference and a fresh
// activity time, or null.
WTPSarRef WTPSarFind(uint32_t address, uint16_t port, uint16_t tid);

// The record of (address, port, tid), created at the head of its bucket when
// missing, with one more reference and a fresh activity time; null when
// memory runs out.
WTPSarRef WTPSarAlloc(uint32_t address, uint16_t port, uint16_t tid);

// Fresh activity time and one reference less (never below 0); record becomes null.
void WTPSarRelease(WTPSarRef& record);

// Removes every record of (address, port), whatever its TID. Each is unlinked
// first, then waited for in kWTPSarFreePeerWaitMs steps while it has
// references and StopFlag is clear, then let go (its memory goes with its
// last holder). Called on Connect and Disconnect.
void WTPSarFreePeer(uint32_t address, uint16_t port);

// Handles one segment (a Segmented Invoke, or an Invoke without TTR) whose
// WSP data starts at wsp_data inside the packet's data. session is not used.
// No record: Abort 0xE4. A segment that would take the message past
// kWTPSarMaxMessage: Abort 0xE4, and the message is dropped.
void WTPSarProcessSegment(WSPSession* session, WDPPacket* packet, const WTPHeaderInfo* header,
                          const uint8_t* wsp_data);

// One pass of the sweeper over the 256 buckets: a record without references
// goes when it is complete and idle for more than the complete-keep time, or
// idle for more than SARTimeout minutes. Number of records removed.
uint32_t WTPSarSweep();

// The sweeper thread, started by InitWDP: a pass, then a pause of 5 s in
// 1-second steps, until StopFlag is set.
void ThreadWTPSarInactivity();

// Number of linked records (tests).
uint32_t WTPSarCount();

// The sweeper's times. Tests shrink them; the gateway uses the defaults.
struct WTPSarTimes {
  uint32_t complete_keep_ms = 20000;  // a joined message answers repeats of its last segment this long
  uint32_t minute_ms = 60000;         // the unit of SARTimeout
  uint32_t pause_ms = 5000;           // between two passes
  uint32_t pause_step_ms = 1000;      // the pause's steps, StopFlag tested after each
};
// Test seams, set while no worker or sweeper runs: the times (null restores
// the defaults) and the millisecond clock (null restores plat::TickMs).
void WTPSarSetTimesForTest(const WTPSarTimes* times);
void WTPSarSetClockForTest(uint32_t (*clock)());
