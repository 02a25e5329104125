#include "gateway/wap/wtp_transactions.h"

#include <atomic>
#include <thread>
#include <utility>

#include "tests/wap/wap_test_env.h"

namespace {

class WtpTransactionsTest : public WapTest {};

struct HeaderCase {
  const char* name;
  Bytes data;
  uint8_t type;
  uint16_t tid;
  uint8_t con, gtr, ttr, rid, up, tid_new, tcl, version, sar;
  uint32_t header_length;
};

TEST_F(WtpTransactionsTest, ParsesEveryHeaderFieldAndZeroFillsShortDatagrams) {
  const HeaderCase cases[] = {
      // Invoke class 2 with U/P, TTR: byte 3 = 0x12.
      {"invoke", {0x0A, 0x01, 0x23, 0x12}, kWTPInvoke, 0x0123, 0, 0, 1, 0, 1, 0, 2, 0, 1, 4},
      // CON, GTR+TTR (no SAR), RID, version 1, TIDnew, class 1.
      {"invoke flags", {0x8F, 0xFF, 0xFE, 0x61}, kWTPInvoke, 0xFFFE, 1, 1, 1, 1, 0, 1, 1, 1, 0, 4},
      // Byte 3 of anything but an Invoke is not read as Invoke flags.
      {"ack", {0x18, 0x80, 0x05, 0xFF}, kWTPAck, 0x8005, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3},
      {"nack count", {0x38, 0x80, 0x05, 0x03, 1, 2, 3}, kWTPNack, 0x8005, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7},
      {"abort", {0x21, 0x00, 0x07, 0xE0}, kWTPAbort, 0x0007, 0, 0, 0, 1, 0, 0, 0, 0, 1, 4},
      {"result", {0x12, 0x80, 0x01}, kWTPResult, 0x8001, 0, 0, 1, 0, 0, 0, 0, 0, 1, 3},
      // Bit 6 is not part of the type: 0x40 reads as type 0.
      {"bit 6", {0x40, 0x00, 0x01}, 0, 0x0001, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4},
      // One byte only: the TID and byte 3 read as zero.
      {"short invoke", {0x0A}, kWTPInvoke, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 4},
      // A NACK whose count byte is missing counts 0 missing packets.
      {"short nack", {0x38, 0x80}, kWTPNack, 0x8000, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4},
      {"empty", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    WTPHeaderInfo h;
    h.tid = 0x5555;  // must be zeroed first
    WTPParseHeader(c.data.data(), c.data.size(), &h);
    EXPECT_EQ(h.pdu_type, c.type);
    EXPECT_EQ(h.tid, c.tid);
    EXPECT_EQ(h.con != 0, c.con != 0);
    EXPECT_EQ(h.gtr != 0, c.gtr != 0);
    EXPECT_EQ(h.ttr != 0, c.ttr != 0);
    EXPECT_EQ(h.rid != 0, c.rid != 0);
    EXPECT_EQ(h.up != 0, c.up != 0);
    EXPECT_EQ(h.tid_new != 0, c.tid_new != 0);
    EXPECT_EQ(h.tcl, c.tcl);
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.sar_supported != 0, c.sar != 0);
    EXPECT_EQ(h.header_length, c.header_length);
  }
}

TEST_F(WtpTransactionsTest, AddressHashSumsPortAndAddressBytes) {
  // 10.1.2.3 port 0x1F91: 10 + 1 + 2 + 3 + 0x1F + 0x91 = 192.
  EXPECT_EQ(WSPAddressHash(inet_addr("10.1.2.3"), htons(0x1F91)), 192u);
  // 255.255.255.255 port 0xFFFF: 6 x 255 = 1530, mod 256 = 250.
  EXPECT_EQ(WSPAddressHash(0xFFFFFFFFu, 0xFFFF), 250u);
}

TEST_F(WtpTransactionsTest, OneRecordPerKeyCountedOnceAsActiveRequest) {
  const uint32_t a = inet_addr("10.0.0.1");
  const uint32_t active = Word(ActiveRequests);
  bool created = false;
  WTPTransactionRef first = WTPAllocTransaction(a, htons(2000), 7, &created);
  ASSERT_TRUE(first);
  EXPECT_TRUE(created);
  WTPTransactionRef second = WTPAllocTransaction(a, htons(2000), 7, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(Word(ActiveRequests), active + 1);
  // Another TID, port or address is another record.
  WTPTransactionRef other_tid = WTPAllocTransaction(a, htons(2000), 8);
  WTPTransactionRef other_port = WTPAllocTransaction(a, htons(2001), 7);
  EXPECT_NE(other_tid.get(), first.get());
  EXPECT_NE(other_port.get(), first.get());
  EXPECT_EQ(Word(ActiveRequests), active + 3);
  EXPECT_EQ(WTPFindTransaction(a, htons(2000), 7).get(), first.get());
  EXPECT_FALSE(WTPFindTransaction(a, htons(2000), 9));

  WTPReleaseTransaction(first);
  EXPECT_FALSE(first);
  WTPFreeTransaction(a, htons(2000), 7);
  EXPECT_EQ(Word(ActiveRequests), active + 2);
  EXPECT_FALSE(WTPFindTransaction(a, htons(2000), 7));
  WTPFreeTransaction(a, htons(2000), 7);  // no record: nothing happens
  EXPECT_EQ(Word(ActiveRequests), active + 2);
  WTPFreeTransaction(a, htons(2000), 8);
  WTPFreeTransaction(a, htons(2001), 7);
  EXPECT_EQ(Word(ActiveRequests), active);
  EXPECT_EQ(WTPTransactionCount(), 0u);
}

// Many peers in one bucket, several TIDs each: each key finds its own
// record, an Abort of one peer marks that peer's records only, and freeing
// them all empties the table.
TEST_F(WtpTransactionsTest, ManyRecordsInOneBucket) {
  const uint32_t active = Word(ActiveRequests);
  struct Key {
    uint32_t address;
    uint16_t port;
  };
  std::vector<Key> peers;
  for (uint32_t i = 0; peers.size() < 2000; ++i) {
    const uint32_t address = inet_addr(("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str());
    // The port whose bytes bring the sum to bucket 42.
    const uint32_t sum = WSPAddressHash(address, 0);
    const uint16_t port = htons(static_cast<uint16_t>((42 + 256 - sum) % 256));
    ASSERT_EQ(WSPAddressHash(address, port), 42u);
    peers.push_back({address, port});
  }
  for (const Key& k : peers)
    for (uint16_t tid = 1; tid <= 3; ++tid) {
      WTPTransactionRef t = WTPAllocTransaction(k.address, k.port, tid);
      ASSERT_TRUE(t);
      WTPReleaseTransaction(t);
    }
  EXPECT_EQ(WTPTransactionCount(), peers.size() * 3);
  EXPECT_EQ(Word(ActiveRequests), active + peers.size() * 3);
  for (const Key& k : peers) {
    WTPTransactionRef t = WTPFindTransaction(k.address, k.port, 2);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->peer.sin_addr.s_addr, k.address);
    EXPECT_EQ(t->tid, 2);
    EXPECT_FALSE(WTPFindTransaction(k.address, k.port, 4));
  }
  WTPAbortPeer(peers[7].address, peers[7].port);
  for (size_t i = 6; i <= 8; ++i)
    for (uint16_t tid = 1; tid <= 3; ++tid)
      EXPECT_EQ(WTPFindTransaction(peers[i].address, peers[i].port, tid)->peer_gone.load(), i == 7 ? 1 : 0);
  for (const Key& k : peers)
    for (uint16_t tid = 1; tid <= 3; ++tid) WTPFreeTransaction(k.address, k.port, tid);
  EXPECT_EQ(WTPTransactionCount(), 0u);
  EXPECT_EQ(Word(ActiveRequests), active);
}

// Workers add, find and free transactions of peers that share one bucket
// while another marks peers gone: every worker finds its own records only,
// and the table and the active requests end where they began.
TEST_F(WtpTransactionsTest, ConcurrentAddFindFreeInOneBucket) {
  const uint32_t active = Word(ActiveRequests);
  constexpr int kWorkers = 4;
  constexpr uint32_t kPeers = 64;  // per worker
  auto peer = [](int worker, uint32_t i) {
    const uint32_t address = htonl(0x0A0B0000u | static_cast<uint32_t>(worker) << 8 | i);
    const uint16_t port = htons(static_cast<uint16_t>((7 + 256 - WSPAddressHash(address, 0)) % 256));
    return std::pair<uint32_t, uint16_t>(address, port);  // bucket 7
  };
  std::atomic<bool> running{true};
  std::atomic<int> wrong{0};
  std::thread aborter([&] {
    for (uint32_t i = 0; running; ++i) {
      const auto [address, port] = peer(static_cast<int>(i % kWorkers), i % kPeers);
      WTPAbortPeer(address, port);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        for (uint32_t i = 0; i < kPeers; ++i) {
          const auto [address, port] = peer(w, i);
          WTPTransactionRef t = WTPAllocTransaction(address, port, static_cast<uint16_t>(round));
          if (!t || t->peer.sin_addr.s_addr != address || t->peer.sin_port != port) ++wrong;
        }
        for (uint32_t i = 0; i < kPeers; ++i) {
          const auto [address, port] = peer(w, i);
          WTPTransactionRef t = WTPFindTransaction(address, port, static_cast<uint16_t>(round));
          if (!t || t->tid != round || t->peer.sin_addr.s_addr != address) ++wrong;
          WTPFreeTransaction(address, port, static_cast<uint16_t>(round));
          if (WTPFindTransaction(address, port, static_cast<uint16_t>(round))) ++wrong;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  running = false;
  aborter.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(WTPTransactionCount(), 0u);
  EXPECT_EQ(Word(ActiveRequests), active);
}

TEST_F(WtpTransactionsTest, FreedRecordStaysUsableForItsRemainingHolder) {
  // A waiting sender still holds the record when the creator frees it: the
  // free does not wait, and the holder's record stays valid until it lets go.
  const uint32_t a = inet_addr("10.0.0.2");
  WTPTransactionRef creator = WTPAllocTransaction(a, htons(3000), 1);
  WTPTransactionRef waiter = WTPFindTransaction(a, htons(3000), 1);
  std::weak_ptr<WTPTransaction> watch = waiter;
  WTPReleaseTransaction(creator);
  WTPFreeTransaction(a, htons(3000), 1);
  EXPECT_FALSE(watch.expired());
  const uint8_t ack[] = {0x18, 0x80, 0x01};
  WTPStoreLastPdu(waiter.get(), ack, sizeof ack);
  EXPECT_TRUE(waiter->event.Wait(0));
  WTPReleaseTransaction(waiter);
  EXPECT_TRUE(watch.expired());
}

TEST_F(WtpTransactionsTest, ManyHoldersOfOneRecordDoNotWrapItsCount) {
  // More holders than a one-byte count could hold: releasing all but one
  // must leave the record alive for the last.
  const uint32_t a = inet_addr("10.0.0.3");
  std::vector<WTPTransactionRef> holders;
  for (int i = 0; i < 300; ++i) holders.push_back(WTPAllocTransaction(a, htons(4000), 2));
  std::weak_ptr<WTPTransaction> watch = holders.back();
  WTPFreeTransaction(a, htons(4000), 2);
  for (int i = 0; i < 299; ++i) WTPReleaseTransaction(holders[i]);
  EXPECT_FALSE(watch.expired());
  WTPReleaseTransaction(holders[299]);
  EXPECT_TRUE(watch.expired());
}

TEST_F(WtpTransactionsTest, AbortPeerMarksOnlyThatClientPort) {
  const uint32_t a = inet_addr("10.0.0.4");
  WTPTransactionRef t1 = WTPAllocTransaction(a, htons(5000), 1);
  WTPTransactionRef t2 = WTPAllocTransaction(a, htons(5000), 2);
  WTPTransactionRef other_port = WTPAllocTransaction(a, htons(5001), 1);
  WTPTransactionRef other_address = WTPAllocTransaction(inet_addr("10.0.0.5"), htons(5000), 1);
  WTPAbortPeer(a, htons(5000));
  EXPECT_TRUE(t1->peer_gone.load());
  EXPECT_TRUE(t2->peer_gone.load());
  EXPECT_FALSE(other_port->peer_gone.load());
  EXPECT_FALSE(other_address->peer_gone.load());
}

TEST_F(WtpTransactionsTest, LastPduIsCutTakenOnceAndSignalled) {
  WTPTransactionRef t = WTPAllocTransaction(inet_addr("10.0.0.6"), htons(6000), 3);
  std::vector<uint8_t> out;
  EXPECT_FALSE(WTPTakeLastPdu(t.get(), &out));
  Bytes big(3000, 0x38);
  WTPStoreLastPdu(t.get(), big.data(), big.size());
  ASSERT_TRUE(WTPTakeLastPdu(t.get(), &out));
  EXPECT_EQ(out.size(), kWTPLastPduMax);
  EXPECT_FALSE(WTPTakeLastPdu(t.get(), &out));  // each PDU is looked at once

  // A waiter on another thread wakes on the store.
  std::thread waiter([&] { EXPECT_TRUE(t->event.Wait(10000)); });
  const uint8_t abort_pdu[] = {0x21, 0x80, 0x03, 0xE0};
  WTPStoreLastPdu(t.get(), abort_pdu, sizeof abort_pdu);
  waiter.join();
  ASSERT_TRUE(WTPTakeLastPdu(t.get(), &out));
  EXPECT_EQ(out, Bytes(abort_pdu, abort_pdu + 4));
}

}  // namespace
