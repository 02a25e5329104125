// SAR reassembly of segmented Invokes. WDP workers store segments and answer
// group ends; ThreadWTPSarInactivity sweeps. Each bucket lock guards its list
// and its records' fields: storing a segment, the gap scan of a group end,
// the join and the complete flag happen under it, so a worker never reads a
// slot another is filling and a message is joined once. Sends, the log lines
// of the join and the hand-over of the joined Invoke come after it is left.
#include "gateway/wap/wtp_sar.h"

#include <algorithm>
#include <new>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/wap/wtp_dispatch.h"
#include "gateway/wap/wtp_senders.h"
#include "platform/clock.h"
#include "platform/crit_sec.h"

namespace {

// Ack with a Packet Sequence Number item: CON set (RID too for a repeat),
// then the item: short, identity 3, one byte.
constexpr uint8_t kSarAck = 0x98;
constexpr uint8_t kSarAckRepeat = 0x99;
constexpr uint8_t kPsnItem = 0x19;
constexpr uint8_t kNack = 0x38;
// The joined Invoke: TTR set (CON kept when the first segment had items);
// byte 3 loses U/P (the phone has its group Ack already) and gets TIDnew.
constexpr uint8_t kJoinedInvoke = 0x0A;
constexpr uint8_t kCon = 0x80;
constexpr uint8_t kUserAck = 0x10;
constexpr uint8_t kTidNew = 0x20;

struct Bucket {
  plat::CritSec lock;
  std::vector<WTPSarRef> records;  // newest first
};

std::array<Bucket, kWTPSarTableSize>& Table() {
  static std::array<Bucket, kWTPSarTableSize> table;
  return table;
}

Bucket& BucketOf(uint32_t address, uint16_t port) { return Table()[WSPAddressHash(address, port) % kWTPSarTableSize]; }

bool OfPeer(const WTPSarReassembly& r, uint32_t address, uint16_t port) {
  return r.peer.sin_addr.s_addr == address && r.peer.sin_port == port;
}

WTPSarTimes times;
uint32_t (*clock_fn)() = nullptr;

uint32_t Now() { return clock_fn ? clock_fn() : plat::TickMs(); }

// What a segment needs once the bucket lock is left.
struct SegmentOutcome {
  bool abort = false;           // Abort 0xE4
  bool duplicate = false;       // the slot was filled already
  bool group_end = false;       // GTR or TTR: an Ack or a Negative Ack goes out
  std::vector<uint8_t> nack;    // the Negative Ack, empty when nothing is missing
  uint32_t high = 0;            // the highest number before the first gap
  bool join_tried = false;      // TTR on a message not yet complete
  WDPPacketPtr joined;          // the joined Invoke, when it could be made
};

// Stores bytes [from, end of datagram) of packet in slot psn under the
// bucket lock. False when the message would grow past its limit.
bool Store(WTPSarReassembly& r, uint8_t psn, const WDPPacket& packet, size_t from, size_t counted_from) {
  const size_t length = packet.data.size();
  const size_t counted = length - counted_from;
  if (counted > kWTPSarMaxMessage - r.stored_bytes) return false;
  try {
    r.segments[psn] = std::make_unique<std::vector<uint8_t>>(packet.data.begin() + from, packet.data.end());
    r.stored_bytes += static_cast<uint32_t>(counted);
  } catch (const std::bad_alloc&) {
    // The slot stays empty: its group end names it in a Negative Ack.
  }
  return true;
}

// The gap scan of the group ending at psn: the Negative Ack when a slot is
// missing (count, the missing numbers ascending, psn itself; at most
// kWTPSarMaxNackNumbers numbers), else nothing.
void ScanGroup(const WTPSarReassembly& r, uint8_t psn, const WTPHeaderInfo& header, SegmentOutcome& out) {
  std::vector<uint8_t> missing;
  bool gap = false;
  out.high = 0;
  for (uint32_t n = 0; n <= psn; ++n) {
    if (r.segments[n]) {
      if (!gap) out.high = n;
    } else {
      gap = true;
      missing.push_back(static_cast<uint8_t>(n));
    }
  }
  if (missing.empty()) return;
  if (missing.size() > kWTPSarMaxNackNumbers - 1) missing.resize(kWTPSarMaxNackNumbers - 1);
  out.nack.reserve(4 + missing.size() + 1);
  out.nack = {kNack, WTPResponderTidHigh(header), WTPResponderTidLow(header),
              static_cast<uint8_t>(missing.size() + 1)};
  out.nack.insert(out.nack.end(), missing.begin(), missing.end());
  out.nack.push_back(psn);
}

// Joins slots 0 to psn (all filled) into the child Invoke of packet, under
// the bucket lock. Null when memory runs out.
WDPPacketPtr Join(const WTPSarReassembly& r, uint8_t psn, const WDPPacket& packet) {
  try {
    size_t total = 0;
    for (uint32_t n = 0; n <= psn; ++n) total += r.segments[n]->size();
    std::vector<uint8_t> joined;
    joined.reserve(total);
    for (uint32_t n = 0; n <= psn; ++n) joined.insert(joined.end(), r.segments[n]->begin(), r.segments[n]->end());
    if (joined.empty()) return nullptr;
    joined[0] = static_cast<uint8_t>((joined[0] & kCon) | kJoinedInvoke);
    if (r.segments[0]->size() > 3) joined[3] = static_cast<uint8_t>((joined[3] & ~kUserAck) | kTidNew);
    WDPPacketPtr child = MakeChildPacket(packet, nullptr, 0);
    child->data = std::move(joined);
    // The joined Invoke is a message of its own, not a part of the datagram
    // that carried its last segment.
    child->aborts_left.reset();
    return child;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void SendAck(WDPPacket* packet, const WTPHeaderInfo& header, uint8_t psn, bool repeat) {
  DebugLogf("Sending ACK for packet %u", static_cast<unsigned>(psn));
  const uint8_t pdu[5] = {repeat ? kSarAckRepeat : kSarAck, WTPResponderTidHigh(header), WTPResponderTidLow(header),
                          kPsnItem, psn};
  DebugHexDump(pdu, sizeof pdu);
  StatsBytesOut(sizeof pdu);
  WDPSendData(packet, pdu, sizeof pdu);
}

void SendNack(WDPPacket* packet, const SegmentOutcome& out) {
  DebugLogf("Sending NACK for missing packet, high packet received = %u", out.high);
  DebugHexDump(out.nack.data(), out.nack.size());
  StatsBytesOut(static_cast<uint32_t>(out.nack.size()));
  WDPSendData(packet, out.nack.data(), static_cast<uint32_t>(out.nack.size()));
}

}  // namespace

void WTPSarInitTable() {
  for (Bucket& b : Table()) {
    std::vector<WTPSarRef> gone;
    {
      plat::CritSecLock guard(b.lock);
      gone.swap(b.records);
    }
  }
}

WTPSarRef WTPSarFind(uint32_t address, uint16_t port, uint16_t tid) {
  Bucket& b = BucketOf(address, port);
  plat::CritSecLock guard(b.lock);
  for (const WTPSarRef& r : b.records) {
    if (OfPeer(*r, address, port) && r->tid == tid) {
      ++r->references;
      r->last_activity = Now();
      return r;
    }
  }
  return nullptr;
}

WTPSarRef WTPSarAlloc(uint32_t address, uint16_t port, uint16_t tid) {
  Bucket& b = BucketOf(address, port);
  plat::CritSecLock guard(b.lock);
  for (const WTPSarRef& r : b.records) {
    if (OfPeer(*r, address, port) && r->tid == tid) {
      ++r->references;
      r->last_activity = Now();
      return r;
    }
  }
  try {
    auto r = std::make_shared<WTPSarReassembly>();
    r->peer.sin_family = AF_INET;
    r->peer.sin_port = port;
    r->peer.sin_addr.s_addr = address;
    r->tid = tid;
    r->references = 1;
    r->last_activity = Now();
    b.records.insert(b.records.begin(), r);
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void WTPSarRelease(WTPSarRef& record) {
  if (!record) return;
  Bucket& b = BucketOf(record->peer.sin_addr.s_addr, record->peer.sin_port);
  WTPSarRef last;
  {
    plat::CritSecLock guard(b.lock);
    record->last_activity = Now();
    if (record->references > 0) --record->references;
    last = std::move(record);
  }
  // A record unlinked meanwhile is freed here, outside the lock, when this
  // was its last holder.
}

void WTPSarFreePeer(uint32_t address, uint16_t port) {
  Bucket& b = BucketOf(address, port);
  while (true) {
    WTPSarRef record;
    {
      plat::CritSecLock guard(b.lock);
      auto it = std::find_if(b.records.begin(), b.records.end(),
                             [&](const WTPSarRef& r) { return OfPeer(*r, address, port); });
      if (it == b.records.end()) return;
      record = std::move(*it);
      b.records.erase(it);
    }
    while (StopFlag.load() == 0) {
      {
        plat::CritSecLock guard(b.lock);
        if (record->references == 0) break;
      }
      plat::SleepMs(kWTPSarFreePeerWaitMs);
    }
    // Freed here unless a holder still has it (only after a stop): then
    // with that holder.
    record.reset();
  }
}

void WTPSarProcessSegment(WSPSession*, WDPPacket* packet, const WTPHeaderInfo* header, const uint8_t* wsp_data) {
  const uint32_t address = packet->peer_address();
  const uint16_t port = packet->peer_port();
  WTPSarRef record = WTPSarFind(address, port, header->tid);
  if (!record) record = WTPSarAlloc(address, port, header->tid);
  if (!record) {
    WTPSendAbort(packet, header, kWTPAbortUser, kWTPReasonCongestion);
    return;
  }

  const uint8_t* data = packet->data.data();
  const size_t length = packet->data.size();
  const uint8_t psn = (header->pdu_type == kWTPSegmentedInvoke && length > 3) ? data[3] : 0;
  // The WSP data lies inside the datagram; a position outside it stores nothing.
  size_t wsp_offset = length;
  if (wsp_data >= data && wsp_data <= data + length) wsp_offset = static_cast<size_t>(wsp_data - data);
  const size_t from = psn == 0 ? 0 : wsp_offset;

  SegmentOutcome out;
  {
    Bucket& b = BucketOf(address, port);
    plat::CritSecLock guard(b.lock);
    WTPSarReassembly& r = *record;
    if (r.refused) {
      out.abort = true;
    } else if (r.segments[psn]) {
      out.duplicate = true;
    } else if (!Store(r, psn, *packet, from, wsp_offset)) {
      // Too large for any phone's negotiated message: the message is dropped
      // and every further segment of it refused.
      for (auto& s : r.segments) s.reset();
      r.stored_bytes = 0;
      r.refused = 1;
      out.abort = true;
    }
    if (!out.abort && (header->gtr || header->ttr)) {
      out.group_end = true;
      ScanGroup(r, psn, *header, out);
      if (out.nack.empty() && header->ttr && !r.complete) {
        out.join_tried = true;
        out.joined = Join(r, psn, *packet);
        if (out.joined) r.complete = 1;
      }
    }
  }

  if (out.abort) {
    DebugLogf("Debug:  Segmented request exceeds %u bytes", kWTPSarMaxMessage);
    WTPSendAbort(packet, header, kWTPAbortUser, kWTPReasonCongestion);
  } else if (out.group_end && !out.nack.empty()) {
    SendNack(packet, out);
  } else if (out.group_end) {
    SendAck(packet, *header, psn, out.duplicate);
    if (out.join_tried) {
      WriteDebugLog("Debug:  Processing reassembled segmented PDU");
      if (out.joined) {
        for (uint32_t n = 0; n <= psn; ++n) DebugLogf("Processing segment %u of %u", n + 1, psn + 1u);
        DebugLogf("Reassembled PDU, size = %u", out.joined->length());
        DispatchCalls().hand_to_worker(out.joined);
      }
    }
  }
  WTPSarRelease(record);
}

uint32_t WTPSarSweep() {
  const uint32_t minutes = Settings()->SARTimeout;
  const uint64_t idle_limit = static_cast<uint64_t>(minutes) * times.minute_ms;
  uint32_t removed = 0;
  for (Bucket& b : Table()) {
    while (true) {
      WTPSarRef gone;
      {
        plat::CritSecLock guard(b.lock);
        const uint32_t now = Now();
        auto it = std::find_if(b.records.begin(), b.records.end(), [&](const WTPSarRef& r) {
          if (r->references != 0) return false;
          const uint32_t idle = now - r->last_activity;
          return (r->complete && idle > times.complete_keep_ms) || idle > idle_limit;
        });
        if (it == b.records.end()) break;
        gone = std::move(*it);
        b.records.erase(it);
      }
      ++removed;  // gone is freed here, outside the lock; the bucket is walked again
    }
  }
  return removed;
}

void ThreadWTPSarInactivity() {
  while (StopFlag.load() == 0) {
    WTPSarSweep();
    for (uint32_t waited = 0; waited < times.pause_ms && StopFlag.load() == 0; waited += times.pause_step_ms)
      plat::SleepMs(times.pause_step_ms);
  }
}

uint32_t WTPSarCount() {
  uint32_t n = 0;
  for (Bucket& b : Table()) {
    plat::CritSecLock guard(b.lock);
    n += static_cast<uint32_t>(b.records.size());
  }
  return n;
}

void WTPSarSetTimesForTest(const WTPSarTimes* t) { times = t ? *t : WTPSarTimes{}; }

void WTPSarSetClockForTest(uint32_t (*clock)()) { clock_fn = clock; }
