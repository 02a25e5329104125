// WTP transaction table and header parsing. Any WDP worker calls in; the
// bucket lock guards the bucket's index of records by peer and the peer-gone
// marks, the record lock its last received PDU. Statistics and log locks
// nest innermost.
#include "gateway/wap/wtp_transactions.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "gateway/core/stats.h"
#include "gateway/identity/client_sessions.h"
#include "platform/crit_sec.h"

namespace {

// A bucket's records are indexed by peer (address and port); a peer's few
// open transactions sit in one list, newest first.
struct Bucket {
  plat::CritSec lock;
  std::unordered_map<uint64_t, std::vector<WTPTransactionRef>> peers;
  uint32_t count = 0;
};

uint64_t PeerKey(uint32_t address, uint16_t port) { return static_cast<uint64_t>(address) << 16 | port; }

std::array<Bucket, kWTPTableSize>& Table() {
  static std::array<Bucket, kWTPTableSize> table;
  return table;
}

Bucket& BucketOf(uint32_t address, uint16_t port) { return Table()[WSPAddressHash(address, port) % kWTPTableSize]; }

// The record of tid among a peer's records, or null.
const WTPTransactionRef* FindTid(const std::vector<WTPTransactionRef>& records, uint16_t tid) {
  for (const WTPTransactionRef& t : records)
    if (t->tid == tid) return &t;
  return nullptr;
}

const WTPTransactionRef* FindIn(const Bucket& b, uint32_t address, uint16_t port, uint16_t tid) {
  const auto peer = b.peers.find(PeerKey(address, port));
  return peer == b.peers.end() ? nullptr : FindTid(peer->second, tid);
}

// Byte i of the datagram, zero past its end.
uint8_t At(const uint8_t* data, size_t length, size_t i) { return i < length ? data[i] : 0; }

}  // namespace

void WTPParseHeader(const uint8_t* data, size_t length, WTPHeaderInfo* info) {
  *info = WTPHeaderInfo{};
  const uint8_t b0 = At(data, length, 0);
  info->pdu_type = static_cast<uint8_t>((b0 >> 3) & 0x07);
  info->tid = static_cast<uint16_t>((At(data, length, 1) << 8) | At(data, length, 2));
  info->con = b0 & 0x80;
  info->gtr = b0 & 0x04;
  info->ttr = b0 & 0x02;
  info->rid = b0 & 0x01;
  info->sar_supported = (info->gtr && info->ttr) ? 0 : 1;
  if (info->pdu_type == kWTPInvoke) {
    const uint8_t b3 = At(data, length, 3);
    info->version = static_cast<uint8_t>(b3 >> 6);
    info->tid_new = b3 & 0x20;
    info->up = b3 & 0x10;
    info->tcl = b3 & 0x03;
  }
  switch (info->pdu_type) {
    case kWTPResult:
    case kWTPAck:
      info->header_length = 3;
      break;
    case kWTPNack:
      info->header_length = 4 + At(data, length, 3);
      break;
    default:
      info->header_length = 4;
      break;
  }
}

void WTPInitTransactionTable() {
  for (Bucket& b : Table()) {
    std::unordered_map<uint64_t, std::vector<WTPTransactionRef>> old;  // freed after the lock is left
    plat::CritSecLock guard(b.lock);
    old.swap(b.peers);
    b.count = 0;
  }
}

WTPTransactionRef WTPAllocTransaction(uint32_t address, uint16_t port, uint16_t tid, bool* created) {
  if (created) *created = false;
  Bucket& b = BucketOf(address, port);
  plat::CritSecLock guard(b.lock);
  if (const WTPTransactionRef* found = FindIn(b, address, port, tid)) return *found;
  try {
    auto t = std::make_shared<WTPTransaction>();
    t->peer.sin_family = AF_INET;
    t->peer.sin_port = port;
    t->peer.sin_addr.s_addr = address;
    t->tid = tid;
    std::vector<WTPTransactionRef>& records = b.peers[PeerKey(address, port)];
    records.insert(records.begin(), t);
    ++b.count;
    StatsRequestStart();
    if (created) *created = true;
    return t;
  } catch (const std::bad_alloc&) {
    // A peer entry made for the record that could not be linked goes again.
    const auto peer = b.peers.find(PeerKey(address, port));
    if (peer != b.peers.end() && peer->second.empty()) b.peers.erase(peer);
    return nullptr;
  }
}

WTPTransactionRef WTPFindTransaction(uint32_t address, uint16_t port, uint16_t tid) {
  Bucket& b = BucketOf(address, port);
  plat::CritSecLock guard(b.lock);
  const WTPTransactionRef* found = FindIn(b, address, port, tid);
  return found ? *found : nullptr;
}

void WTPReleaseTransaction(WTPTransactionRef& transaction) {
  if (!transaction) return;
  // The hold is dropped under the bucket lock, as every other change of the
  // record's holders is made.
  Bucket& b = BucketOf(transaction->peer.sin_addr.s_addr, transaction->peer.sin_port);
  WTPTransactionRef last;
  {
    plat::CritSecLock guard(b.lock);
    last = std::move(transaction);
  }
  // last goes out of scope here, outside the lock: a record whose last
  // holder this was is freed without a lock held.
}

void WTPFreeTransaction(uint32_t address, uint16_t port, uint16_t tid) {
  Bucket& b = BucketOf(address, port);
  WTPTransactionRef unlinked;
  {
    plat::CritSecLock guard(b.lock);
    const auto peer = b.peers.find(PeerKey(address, port));
    if (peer == b.peers.end()) return;
    std::vector<WTPTransactionRef>& records = peer->second;
    const auto it = std::find_if(records.begin(), records.end(), [&](const WTPTransactionRef& t) { return t->tid == tid; });
    if (it == records.end()) return;
    unlinked = std::move(*it);
    records.erase(it);
    if (records.empty()) b.peers.erase(peer);
    --b.count;
    StatsRequestEnd();
  }
}

void WTPAbortPeer(uint32_t address, uint16_t port) {
  Bucket& b = BucketOf(address, port);
  plat::CritSecLock guard(b.lock);
  const auto peer = b.peers.find(PeerKey(address, port));
  if (peer == b.peers.end()) return;
  for (const WTPTransactionRef& t : peer->second) t->peer_gone.store(1);
}

void WTPStoreLastPdu(WTPTransaction* transaction, const uint8_t* pdu, size_t length) {
  const size_t n = std::min(length, kWTPLastPduMax);
  {
    std::lock_guard<std::mutex> guard(transaction->lock);
    if (n) std::memcpy(transaction->last_pdu.data(), pdu, n);
    transaction->last_pdu_length = static_cast<uint32_t>(n);
  }
  transaction->event.Set();
}

bool WTPTakeLastPdu(WTPTransaction* transaction, std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> guard(transaction->lock);
  if (transaction->last_pdu_length == 0) return false;
  out->assign(transaction->last_pdu.begin(), transaction->last_pdu.begin() + transaction->last_pdu_length);
  transaction->last_pdu_length = 0;
  return true;
}

uint32_t WTPTransactionCount() {
  uint32_t n = 0;
  for (Bucket& b : Table()) {
    plat::CritSecLock guard(b.lock);
    n += b.count;
  }
  return n;
}
