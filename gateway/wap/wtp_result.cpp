// WTP result delivery, segmented and unsegmented. Runs on the serving WDP
// worker; takes no lock of its own (the transaction's record lock inside
// WTPTakeLastPdu, the statistics and log locks inside their calls). Waits are
// sliced so that a stop ends the delivery within about a second. Every byte
// of a received Ack or Negative Ack is read inside the stored PDU.
#include "gateway/wap/wtp_result.h"

#include <algorithm>
#include <new>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/wap/wtp_senders.h"
#include "platform/clock.h"

namespace {

// Byte 0 bits of a Result or Segmented Result.
constexpr uint8_t kGTR = 0x04;
constexpr uint8_t kTTR = 0x02;
constexpr uint8_t kRID = 0x01;
constexpr uint8_t kSegmentedResult = 0x30;

// Transport Information Items of an Acknowledgement.
constexpr uint8_t kTpiMore = 0x80;
constexpr uint8_t kTpiLong = 0x04;
constexpr uint8_t kTpiPsn = 3;
constexpr uint8_t kTpiOption = 2;
constexpr uint8_t kOptionMaxGroupSize = 4;

// Longest single sleep of a pause, so that a stop is seen soon.
constexpr uint32_t kPauseSliceMs = 100;
// Segment size used when the setting holds 0, and the group size likewise.
constexpr uint32_t kDefaultSegmentSize = 1400;
constexpr uint32_t kDefaultWindow = 3;
// A reply longer than this many segments of the configured size gets larger segments.
constexpr uint64_t kSegmentsBeforeResize = 254;

uint32_t SecondsToMs(uint32_t seconds) {
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

bool Stopping() { return StopFlag.load() != 0; }

// Sleeps ms in short slices; false as soon as StopFlag is set.
bool PauseWhileRunning(uint32_t ms) {
  const uint32_t start = plat::TickMs();
  while (!Stopping()) {
    const uint32_t elapsed = plat::TickMs() - start;
    if (elapsed >= ms) return true;
    plat::SleepMs(std::min(ms - elapsed, kPauseSliceMs));
  }
  return false;
}

uint8_t PduType(uint8_t byte0) { return static_cast<uint8_t>((byte0 >> 3) & 0x07); }

// The provider Abort for a phone that did not answer.
void SendNoResponseAbort(WDPPacket* packet, const WTPHeaderInfo* header, const WTPTransaction* transaction) {
  WTPHeaderInfo h;
  if (header) {
    h = *header;
  } else {
    h.tid = transaction->tid;
  }
  WTPSendAbort(packet, &h, kWTPAbortProvider, kWTPReasonNoResponse);
}

// What an Acknowledgement's items say.
struct AckItems {
  bool has_psn = false;
  uint8_t psn = 0;
  bool has_group_size = false;
  uint32_t group_size = 0;
};

// Reads the items from byte 3 on: the first one, then each further one while
// the previous had its "more" bit set; nothing outside ack is read.
AckItems ReadAckItems(const std::vector<uint8_t>& ack) {
  AckItems items;
  size_t pos = 3;
  while (pos < ack.size()) {
    const uint8_t first = ack[pos];
    if (first & kTpiLong) {
      WriteDebugLog("ACK includes long TPI");
      if (ack.size() - pos < 2) break;
      pos += 2 + static_cast<size_t>(ack[pos + 1]);
    } else {
      const uint8_t identity = static_cast<uint8_t>((first >> 3) & 0x0F);
      const size_t value_length = first & 0x03;
      const size_t present = std::min(value_length, ack.size() - pos - 1);
      if (identity == kTpiPsn && present >= 1) {
        items.has_psn = true;
        items.psn = ack[pos + 1];
      } else if (identity == kTpiOption && value_length == 3 && present == 3 &&
                 ack[pos + 1] == kOptionMaxGroupSize) {
        items.has_group_size = true;
        items.group_size = (static_cast<uint32_t>(ack[pos + 2]) << 8) | ack[pos + 3];
      }
      WriteDebugLog("ACK includes short TPI");
      pos += 1 + value_length;
    }
    if (!(first & kTpiMore)) break;
  }
  return items;
}

// One segmented delivery: its working values and the places where its
// segments begin, fixed once a segment has been sent.
class SegmentedDelivery {
 public:
  SegmentedDelivery(WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo& header,
                    const uint8_t* pdu, uint32_t length, uint32_t segment_size, uint32_t window,
                    const GatewaySettings& settings)
      : transaction_(transaction),
        packet_(packet),
        header_(header),
        pdu_(pdu),
        length_(length),
        segment_size_(segment_size),
        window_(window),
        resend_ms_(SecondsToMs(settings.WTPSarAckTimeoutResend)),
        give_up_ms_(SecondsToMs(settings.WTPSarAckTimeout)) {}

  // Runs the delivery; false when the first buffers could not be had
  // (nothing was sent then).
  bool Run();

 private:
  enum class WaitResult { kGoOn, kStop };

  uint32_t Built() const { return static_cast<uint32_t>(starts_.size() - 1); }
  // Bounds of segment n; a new segment n (n == Built()) is laid out first.
  void Bounds(uint32_t n, uint32_t* start, uint32_t* end);
  bool IsLast(uint32_t n) const { return n < Built() && starts_[n + 1] >= length_; }
  void CountRetransmission();
  WaitResult WaitForGroupAck();
  void ResendNacked(const std::vector<uint8_t>& nack);
  bool TakeAck(const std::vector<uint8_t>& ack);
  void ApplyGroupSize(uint32_t v);

  WTPTransaction* transaction_;
  WDPPacket* packet_;
  const WTPHeaderInfo& header_;
  const uint8_t* pdu_;
  const uint32_t length_;
  uint32_t segment_size_;
  uint32_t window_;
  const uint32_t resend_ms_;
  const uint32_t give_up_ms_;

  std::vector<uint32_t> starts_;  // starts_[n]: first PDU byte of segment n; last entry: next free byte
  std::vector<uint8_t> segment_;
  uint32_t psn_ = 0;
  bool resending_ = false;
  uint32_t retransmissions_ = 0;
  uint32_t progress_ = 0;
};

void SegmentedDelivery::Bounds(uint32_t n, uint32_t* start, uint32_t* end) {
  if (n < Built()) {
    *start = starts_[n];
    *end = starts_[n + 1];
    return;
  }
  // A new segment takes the current segment size, but never so little that
  // the rest of the reply would need sequence numbers beyond the last one
  // (possible once a phone's Maximum Group Size has lowered the size).
  const uint32_t begin = starts_.back();
  const uint64_t remaining = length_ - begin;
  const uint64_t slots = kWTPSarMaxPsn + 1 - n;
  uint64_t size = segment_size_;
  if (remaining > size * slots) size = (remaining + slots - 1) / slots;
  const uint32_t stop = static_cast<uint32_t>(std::min<uint64_t>(begin + size, length_));
  starts_.push_back(stop);
  *start = begin;
  *end = stop;
}

void SegmentedDelivery::CountRetransmission() {
  ++retransmissions_;
  if (retransmissions_ % kWTPSarShrinkEvery == 0 && window_ > 1) --window_;
}

void SegmentedDelivery::ApplyGroupSize(uint32_t v) {
  const uint64_t group_bytes = static_cast<uint64_t>(window_) * segment_size_ + 4;
  if (v >= group_bytes) return;
  if (v > segment_size_) {
    const uint32_t w = (v - 4) / segment_size_;
    if (w >= 1 && w < window_) {
      window_ = w;
      DebugLogf("SAR Window size adjusted to %u to accomodate device maximum group size of %u bytes", w, v);
    }
  } else if (v > 0) {
    // A size of 0 would carry nothing; such an item is not followed.
    segment_size_ = v;
    window_ = 1;
    DebugLogf("SAR Window size adjusted to %u to accomodate device maximum group size of %u bytes", 1u, v);
  }
}

void SegmentedDelivery::ResendNacked(const std::vector<uint8_t>& nack) {
  // The count is byte 3; only the numbers actually present are taken.
  const size_t count = nack.size() > 3 ? nack[3] : 0;
  const size_t listed = std::min(count, nack.size() > 4 ? nack.size() - 4 : 0);
  for (size_t i = 0; i < listed && !Stopping(); ++i) {
    const uint32_t n = nack[4 + i];
    DebugLogf("Got NACK, missing packet sequence number = %02X", n);
    // Only segments that have been sent can be missing; their bounds are fixed.
    if (n < Built() && starts_[n] < length_) {
      try {
        std::vector<uint8_t> again;
        again.reserve(static_cast<size_t>(segment_size_) * 2 + kWTPSegmentHeaderLength);
        WTPSarBuildSegment(pdu_, length_, again, starts_[n], starts_[n + 1], window_, n, header_);
        WTPSarSendSegment(packet_, again, true, starts_[n], length_);
      } catch (const std::bad_alloc&) {
        // No buffer for this one: skipped, the phone asks again.
      }
    }
    PauseWhileRunning(kWTPSarNackPauseMs);
  }
  CountRetransmission();
}

// True when the Acknowledgement ends the wait for the group.
bool SegmentedDelivery::TakeAck(const std::vector<uint8_t>& ack) {
  const AckItems items = ReadAckItems(ack);
  if (items.has_group_size) ApplyGroupSize(items.group_size);
  const bool last = IsLast(psn_);
  auto acknowledged = [&] {
    if (last) {
      transaction_->done.store(1);
      WriteDebugLog("Transaction complete");
    }
    ++psn_;
    resending_ = false;
    progress_ = plat::TickMs();
  };
  if (!items.has_psn) {
    WriteDebugLog("ACK doesn't include Packet Sequence Number");
    if (last) acknowledged();
    return true;
  }
  if (items.psn == psn_) {
    acknowledged();
    return true;
  }
  WriteDebugLog("ACK didn't include correct Packet Sequence Number");
  // An Ack for an earlier group is stale; one beyond this group has the group end sent again.
  return items.psn > psn_;
}

SegmentedDelivery::WaitResult SegmentedDelivery::WaitForGroupAck() {
  resending_ = true;
  const uint32_t wait_start = plat::TickMs();
  std::vector<uint8_t> got;
  while (true) {
    if (Stopping()) return WaitResult::kStop;
    if (transaction_->done.load()) return WaitResult::kGoOn;
    if (plat::TickMs() - wait_start >= resend_ms_) return WaitResult::kGoOn;
    if (transaction_->peer_gone.load()) {
      transaction_->done.store(1);
      return WaitResult::kGoOn;
    }
    if (!WTPTakeLastPdu(transaction_, &got)) {
      transaction_->event.Wait(kWTPResultWaitStepMs);
      continue;
    }
    DebugHexDump(got.data(), got.size());
    switch (PduType(got[0])) {
      case kWTPNack:
        ResendNacked(got);
        break;
      case kWTPAck:
        if (TakeAck(got)) return WaitResult::kGoOn;
        break;
      case kWTPAbort:
        transaction_->done.store(1);
        break;
      default:
        break;
    }
  }
}

bool SegmentedDelivery::Run() {
  try {
    starts_.reserve(kWTPSarMaxPsn + 2);
    starts_.push_back(0);
    segment_.reserve(static_cast<size_t>(segment_size_) * 2 + kWTPSegmentHeaderLength);
  } catch (const std::bad_alloc&) {
    return false;
  }
  progress_ = plat::TickMs();
  while (true) {
    uint32_t start = 0, end = 0;
    Bounds(psn_, &start, &end);
    WTPSarBuildSegment(pdu_, length_, segment_, start, end, window_, psn_, header_);
    if (resending_) CountRetransmission();
    WTPSarSendSegment(packet_, segment_, resending_, start, length_);
    if (!(segment_[0] & (kGTR | kTTR))) {
      ++psn_;
      PauseWhileRunning(kWTPSarSegmentPauseMs);
    } else if (WaitForGroupAck() == WaitResult::kStop) {
      break;
    }
    if (Stopping() || transaction_->done.load()) break;
    if (psn_ > Built() || starts_[psn_] >= length_) break;
    if (plat::TickMs() - progress_ >= give_up_ms_) break;
  }
  return true;
}

void SendUnsegmented(WTPTransaction* transaction, WDPPacket* packet, uint8_t* pdu, uint32_t length,
                     const GatewaySettings& settings) {
  DebugHexDump(pdu, length);
  StatsBytesOut(length);
  if (!transaction) {
    WDPSendData(packet, pdu, length);
    return;
  }
  const uint32_t give_up_ms = SecondsToMs(settings.WTPAckTimeout);
  const uint32_t resend_ms = SecondsToMs(settings.WTPAckTimeoutResend);
  const uint32_t start = plat::TickMs();
  uint32_t last_send = start;
  WDPSendData(packet, pdu, length);
  if (length > 0) pdu[0] |= kRID;  // every later send is a retransmission
  std::vector<uint8_t> got;
  while (!Stopping() && !transaction->done.load()) {
    if (plat::TickMs() - start >= give_up_ms) break;
    if (transaction->peer_gone.load() || WTPTakeLastPdu(transaction, &got)) {
      transaction->done.store(1);
      break;
    }
    if (plat::TickMs() - last_send >= resend_ms) {
      last_send = plat::TickMs();
      WriteDebugLog("Debug:  Packet re-transmit");
      WDPSendData(packet, pdu, length);
    }
    transaction->event.Wait(kWTPResultWaitStepMs);
  }
}

}  // namespace

uint32_t WTPSarBuildSegment(const uint8_t* pdu, uint32_t length, std::vector<uint8_t>& out, uint32_t offset,
                            uint32_t end, uint32_t window, uint32_t psn, const WTPHeaderInfo& header) {
  end = std::min(end, length);
  offset = std::min(offset, end);
  out.clear();
  if (psn == 0) {
    out.assign(pdu + offset, pdu + end);
    if (!out.empty()) {
      out[0] = static_cast<uint8_t>(out[0] & ~(kGTR | kTTR));
      if (window == 1) out[0] |= kGTR;
    }
    return static_cast<uint32_t>(out.size());
  }
  uint8_t flags = 0;
  if (end >= length)
    flags = kTTR;
  else if (window != 0 && (psn + 1) % window == 0)
    flags = kGTR;
  out.push_back(static_cast<uint8_t>(kSegmentedResult | flags));
  out.push_back(WTPResponderTidHigh(header));
  out.push_back(WTPResponderTidLow(header));
  out.push_back(static_cast<uint8_t>(psn));
  out.insert(out.end(), pdu + offset, pdu + end);
  return static_cast<uint32_t>(out.size());
}

void WTPSarSendSegment(WDPPacket* packet, std::vector<uint8_t>& segment, bool retransmission, uint32_t offset,
                       uint32_t total_length) {
  if (segment.empty()) return;
  const uint32_t length = static_cast<uint32_t>(segment.size());
  if (retransmission) {
    WriteDebugLog("Retry packet send");
    segment[0] |= kRID;
  } else {
    StatsBytesOut(length);
  }
  DebugLogf("Sending %u byte segmented response", length);
  if (!retransmission) DebugHexDump(segment.data(), segment.size());
  WDPSendData(packet, segment.data(), length);
  DebugLogf("Debug responseOffset = %u, responseLength = %u", offset, total_length);
}

void WTPSendResult(WSPSession*, WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                   uint8_t* pdu, uint32_t length) {
  if (!packet || (!pdu && length > 0)) return;
  const auto settings = Settings();
  uint32_t segment_size = settings->WTPSarSegmentSize ? settings->WTPSarSegmentSize : kDefaultSegmentSize;
  segment_size = std::max(segment_size, kWTPSarMinSegmentSize);
  const uint32_t window = settings->WTPSarWindowSize ? settings->WTPSarWindowSize : kDefaultWindow;
  if (length > kSegmentsBeforeResize * segment_size) {
    // No more than 255 segments: the sequence number is one byte.
    segment_size = length / kWTPSarMaxSegments + 1;
    DebugLogf("SAR Segment size adjusted to %u bytes to accomodate large content download", segment_size);
  }
  const bool segmented = header && header->sar_supported && transaction && length > segment_size;
  try {
    if (!segmented) {
      SendUnsegmented(transaction, packet, pdu, length, *settings);
    } else {
      SegmentedDelivery delivery(transaction, packet, *header, pdu, length, segment_size, window, *settings);
      if (!delivery.Run()) return;  // no buffer: nothing was sent
    }
  } catch (const std::bad_alloc&) {
    // Memory ran out in the middle: the delivery ends as if unanswered.
  }
  if (transaction && !transaction->done.load()) SendNoResponseAbort(packet, header, transaction);
}
