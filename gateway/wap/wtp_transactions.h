// WTP transactions: the parsed WTP header that every WTP and WSP handler
// receives, and the table of open transactions through which the dispatcher
// hands each received Ack, Negative Ack or Abort to the thread that waits for
// it (the result delivery or the push relay).
//
// Any WDP worker calls in. Locks: one per bucket of WTPTransactionTable
// (list links and the peer-gone marks of its records), under which only the
// statistics lock and the log lock are taken; each record has its own lock
// around its last received PDU, under which nothing is taken.
// Records are shared: the table holds one owner and every holder another, so
// a record lives until its last holder lets go (no count that could wrap).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <vector>

#include "platform/event.h"

// WTP PDU types (bits 5..3 of byte 0).
enum WTPPduType : uint8_t {
  kWTPConcatenated = 0,
  kWTPInvoke = 1,
  kWTPResult = 2,
  kWTPAck = 3,
  kWTPAbort = 4,
  kWTPSegmentedInvoke = 5,
  kWTPSegmentedResult = 6,
  kWTPNack = 7,
};

// The parsed fixed header of one received WTP PDU. Flag fields hold the
// masked bit (non-zero = set). Bytes past the end of a short datagram read
// as zero; header_length then exceeds the datagram.
struct WTPHeaderInfo {
  uint8_t pdu_type = 0;       // byte 0 bits 5..3
  uint8_t version = 0;        // byte 3 bits 7..6 (Invoke only)
  uint16_t tid = 0;           // byte 1 high, byte 2 low
  uint8_t con = 0;            // byte 0 bit 7
  uint8_t gtr = 0;            // byte 0 bit 2
  uint8_t ttr = 0;            // byte 0 bit 1
  uint8_t rid = 0;            // byte 0 bit 0
  uint8_t up = 0;             // byte 3 bit 4 (Invoke only): user acknowledgement wanted
  uint8_t tid_new = 0;        // byte 3 bit 5 (Invoke only)
  uint8_t tcl = 0;            // byte 3 bits 1..0 (Invoke only): transaction class
  uint8_t sar_supported = 0;  // non-zero unless both GTR and TTR are set
  uint32_t header_length = 0; // 3, 4, or 4 + the missing count of a Negative Ack
};

// Parses the fixed header of data[0 .. length) into info (zeroed first).
void WTPParseHeader(const uint8_t* data, size_t length, WTPHeaderInfo* info);

// Responder TID bytes that every reply carries: TID high byte with bit 7 set, low byte.
inline uint8_t WTPResponderTidHigh(const WTPHeaderInfo& h) { return static_cast<uint8_t>((h.tid >> 8) | 0x80); }
inline uint8_t WTPResponderTidLow(const WTPHeaderInfo& h) { return static_cast<uint8_t>(h.tid & 0xFF); }

// The largest part of a received Ack, Negative Ack or Abort kept for its transaction.
inline constexpr size_t kWTPLastPduMax = 2048;
// Buckets of the transaction table, chosen by WSPAddressHash.
inline constexpr uint32_t kWTPTableSize = 256;

struct WTPTransaction {
  sockaddr_in peer{};              // the phone (family, port and address, rest zero)
  uint16_t tid = 0;                // a phone's Invoke: as received; a push: with the top bit set
  std::atomic<uint8_t> done{0};    // the transaction ended; the waiting sender stops
  std::atomic<uint8_t> peer_gone{0};  // the client reconnected or left; no Abort goes to it
  plat::Event event{plat::Event::AutoReset};  // set after a received PDU is stored

  std::mutex lock;                 // guards the two fields below
  uint32_t last_pdu_length = 0;    // 0 = nothing stored
  std::array<uint8_t, kWTPLastPduMax> last_pdu{};
};

using WTPTransactionRef = std::shared_ptr<WTPTransaction>;

// Clears the table (start of the WDP side). Records still held elsewhere
// live on with their holders.
void WTPInitTransactionTable();

// The transaction of (address, port, tid), created when missing; the caller
// becomes a holder. A new record raises the active requests. Null when
// memory runs out. *created (when given) tells whether this call made it.
WTPTransactionRef WTPAllocTransaction(uint32_t address, uint16_t port, uint16_t tid, bool* created = nullptr);

// The transaction of (address, port, tid) with the caller as a holder, or null.
WTPTransactionRef WTPFindTransaction(uint32_t address, uint16_t port, uint16_t tid);

// Gives up the caller's hold (transaction becomes null).
void WTPReleaseTransaction(WTPTransactionRef& transaction);

// Unlinks the record of (address, port, tid) and lowers the active requests
// when one was linked; the record is freed when its last holder lets go.
void WTPFreeTransaction(uint32_t address, uint16_t port, uint16_t tid);

// Marks every transaction of (address, port), whatever its TID, peer-gone.
void WTPAbortPeer(uint32_t address, uint16_t port);

// Stores a received PDU (cut to kWTPLastPduMax bytes) as the transaction's
// last PDU under its lock, then signals its event.
void WTPStoreLastPdu(WTPTransaction* transaction, const uint8_t* pdu, size_t length);

// Takes the stored PDU into out and clears the store; false when none was stored.
bool WTPTakeLastPdu(WTPTransaction* transaction, std::vector<uint8_t>* out);

// Number of linked records (tests).
uint32_t WTPTransactionCount();
