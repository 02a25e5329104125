// Protected records end to end: every suite the server offers, across key
// refresh epochs, reordered, duplicated and tampered with; the null state;
// padding the sender did not choose; the end of the sequence numbers.
#include "cwtls/record_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cwtls/bulk_cipher.h"
#include "cwtls/errors.h"
#include "cwtls/hmac.h"
#include "tests/cwtls/test_util.h"

using namespace cwtls;

namespace {

CipherSpec make_spec(uint8_t bulk, uint8_t mac, uint8_t key_refresh = 5) {
  CipherSpec spec;
  spec.bulk_cipher = bulk;
  spec.mac = mac;
  spec.key_refresh = key_refresh;
  spec.master_secret = SecretBytes(std::vector<uint8_t>(kMasterSecretBytes, 0x33));
  for (size_t i = 0; i < kRandomBytes; ++i) {
    spec.client_random[i] = uint8_t(i);
    spec.server_random[i] = uint8_t(0x80 + i);
  }
  return spec;
}

std::vector<uint8_t> payload_for(size_t i) {
  std::vector<uint8_t> p(i * 7 % 61);
  for (size_t k = 0; k < p.size(); ++k) p[k] = uint8_t(i + k);
  return p;
}

// Opens the single record of a datagram.
OpenResult open_one(ReadState &reader, const std::vector<uint8_t> &datagram,
                    std::vector<uint8_t> &plain) {
  const auto records = split_records(datagram);
  if (records.size() != 1) {
    return {OpenStatus::Dropped, 0};
  }
  return reader.open(records[0], plain);
}

struct SuiteCase {
  uint8_t bulk, mac;
};

class RecordSuites : public ::testing::TestWithParam<SuiteCase> {};

}  // namespace

// Every (bulk cipher, MAC) pair of the server's two suite lists, and the
// export ciphers and MD5_40 that a stored session may still name.
INSTANTIATE_TEST_SUITE_P(ServerLists, RecordSuites,
                         ::testing::Values(SuiteCase{3, 3}, SuiteCase{3, 1}, SuiteCase{3, 2},
                                           SuiteCase{2, 2}, SuiteCase{3, 7}, SuiteCase{5, 3},
                                           SuiteCase{5, 7}, SuiteCase{6, 3}, SuiteCase{6, 6},
                                           SuiteCase{1, 1}, SuiteCase{4, 5}),
                         [](const auto &info) {
                           return std::string(bulk_cipher_by_id(info.param.bulk)->name) + "_" +
                                  mac_by_id(info.param.mac)->name;
                         });

TEST_P(RecordSuites, RoundTripAcrossRefreshReorderedAndDuplicated) {
  const CipherSpec spec = make_spec(GetParam().bulk, GetParam().mac);
  WriteState writer;
  ReadState reader;
  ASSERT_EQ(writer.activate(spec, Direction::Client), CWTLS_OK);
  ASSERT_EQ(reader.activate(spec, Direction::Client), CWTLS_OK);
  constexpr size_t kCount = 100;  // epochs 0, 32, 64, 96
  std::vector<std::vector<uint8_t>> datagrams(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(writer.seal(content::kApplicationData, payload_for(i), datagrams[i]), CWTLS_OK);
  }
  // Delivery order: shuffled within spans of 32 that straddle the epoch
  // boundaries (so records of neighbouring epochs interleave, and none lags
  // the highest number by a whole replay window), with some records sent
  // twice.
  std::vector<size_t> order;
  for (size_t i = 0; i < kCount; ++i) order.push_back(i);
  std::mt19937 rng(7);
  for (size_t start = 0; start < kCount; start = start == 0 ? 16 : start + 32) {
    const size_t end = std::min(kCount, start == 0 ? 16 : start + 32);
    std::shuffle(order.begin() + start, order.begin() + end, rng);
  }
  std::vector<int> opened(kCount, 0);
  std::vector<uint8_t> plain;
  for (size_t n = 0; n < order.size(); ++n) {
    const size_t i = order[n];
    const auto r = open_one(reader, datagrams[i], plain);
    ASSERT_EQ(r.status, OpenStatus::Opened) << "record " << i;
    EXPECT_EQ(r.type, content::kApplicationData);
    EXPECT_EQ(plain, payload_for(i));
    ++opened[i];
    if (n % 9 == 0) {  // a copy right away and one a few records later
      EXPECT_EQ(open_one(reader, datagrams[i], plain).status, OpenStatus::Duplicate);
    }
  }
  for (int count : opened) EXPECT_EQ(count, 1);

  // The other direction's keys, or another suite, open nothing.
  ReadState wrong_direction;
  ASSERT_EQ(wrong_direction.activate(spec, Direction::Server), CWTLS_OK);
  EXPECT_EQ(open_one(wrong_direction, datagrams[0], plain).status, OpenStatus::Dropped);
}

TEST_P(RecordSuites, AnyFlippedBitDropsTheRecord) {
  const CipherSpec spec = make_spec(GetParam().bulk, GetParam().mac);
  WriteState writer;
  ASSERT_EQ(writer.activate(spec, Direction::Server), CWTLS_OK);
  std::vector<uint8_t> record;
  for (int i = 0; i < 34; ++i) {  // the last one is in the second epoch
    record.clear();
    ASSERT_EQ(writer.seal(content::kApplicationData, payload_for(13), record), CWTLS_OK);
  }
  for (size_t bit = 0; bit < record.size() * 8; ++bit) {
    ReadState reader;
    ASSERT_EQ(reader.activate(spec, Direction::Server), CWTLS_OK);
    auto tampered = record;
    tampered[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    std::vector<uint8_t> plain;
    for (const Record &r : split_records(tampered)) {
      const auto result = reader.open(r, plain);
      EXPECT_TRUE(result.status == OpenStatus::Dropped ||
                  (result.status == OpenStatus::Plain && r.type != content::kApplicationData))
          << "bit " << bit;
    }
    // The untouched record still opens afterwards: failures never enter the
    // duplicate list.
    EXPECT_EQ(open_one(reader, record, plain).status, OpenStatus::Opened) << "bit " << bit;
  }
}

TEST(RecordLayer, NullStateWritesPlainRecordsAndCountsFromZero) {
  WriteState writer;
  ReadState reader;
  std::vector<uint8_t> datagram;
  ASSERT_EQ(writer.seal(content::kHandshake, cwtls_test::hex("0e0000"), datagram), CWTLS_OK);
  ASSERT_EQ(writer.seal(content::kChangeCipherSpec, cwtls_test::hex("01"), datagram), CWTLS_OK);
  EXPECT_EQ(cwtls_test::to_hex(datagram), "c300000003" "0e0000" "c100010001" "01");
  std::vector<uint8_t> plain;
  const auto records = split_records(datagram);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(reader.open(records[1], plain).status, OpenStatus::Plain);
  EXPECT_EQ(plain, cwtls_test::hex("01"));
  // Plain records are never treated as duplicates (the handshake sees its
  // retransmissions).
  EXPECT_EQ(reader.open(records[1], plain).status, OpenStatus::Plain);

  // After the change the numbers restart at 0 and records are sealed.
  const CipherSpec spec = make_spec(3, 3);
  ASSERT_EQ(writer.activate(spec, Direction::Server), CWTLS_OK);
  EXPECT_EQ(writer.next_sequence(), 0u);
  std::vector<uint8_t> sealed;
  ASSERT_EQ(writer.seal(content::kHandshake, cwtls_test::hex("1400000c"), sealed), CWTLS_OK);
  EXPECT_EQ(sealed[0], 0xE3);
  // The null state cannot read it; an active state drops plain application data.
  EXPECT_EQ(open_one(reader, sealed, plain).status, OpenStatus::Dropped);
  ASSERT_EQ(reader.activate(spec, Direction::Server), CWTLS_OK);
  EXPECT_EQ(open_one(reader, sealed, plain).status, OpenStatus::Opened);
  EXPECT_EQ(plain, cwtls_test::hex("1400000c"));
  EXPECT_EQ(open_one(reader, cwtls_test::hex("c400050002ffff"), plain).status,
            OpenStatus::Dropped);
  EXPECT_EQ(open_one(reader, cwtls_test::hex("c200050006000011223344"), plain).status,
            OpenStatus::Plain);
}

TEST(RecordLayer, SeveralSealedRecordsInOneDatagram) {
  const CipherSpec spec = make_spec(6, 3);
  WriteState writer;
  ReadState reader;
  ASSERT_EQ(writer.activate(spec, Direction::Server), CWTLS_OK);
  ASSERT_EQ(reader.activate(spec, Direction::Server), CWTLS_OK);
  std::vector<uint8_t> datagram;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(writer.seal(content::kApplicationData, payload_for(i + 1), datagram), CWTLS_OK);
  }
  const auto records = split_records(datagram);
  ASSERT_EQ(records.size(), 3u);
  std::vector<uint8_t> plain;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].sequence, i);
    ASSERT_EQ(reader.open(records[i], plain).status, OpenStatus::Opened);
    EXPECT_EQ(plain, payload_for(i + 1));
  }
}

TEST(RecordLayer, AcceptsAnyPaddingThatFitsAndRejectsBadPadding) {
  // Records built by hand with the keys of epoch 0: longer padding than the
  // sender chooses is accepted; a wrong padding byte or a pad length beyond
  // the record is dropped, also with a correct MAC.
  const CipherSpec spec = make_spec(3, 3);
  KeyBlock kb;
  ASSERT_TRUE(derive_key_block(*bulk_cipher_by_id(3), *mac_by_id(3), spec.master_secret.span(),
                               Direction::Client, 0, spec.client_random, spec.server_random, kb));
  auto build = [&](uint16_t seq, size_t pad, int corrupt_at, uint8_t last_byte_override) {
    const std::vector<uint8_t> fragment = {'o', 'k'};
    const uint8_t header = 0xE4;
    std::vector<uint8_t> body = fragment;
    const std::vector<uint8_t> prefix = {uint8_t(seq >> 8), uint8_t(seq), header, 0, 2};
    const auto mac = hmac(Hash::Sha1, kb.mac_secret.span(), {prefix, fragment});
    body.insert(body.end(), mac.begin(), mac.end());
    body.insert(body.end(), pad + 1, uint8_t(pad));
    if (corrupt_at >= 0) body[body.size() - 1 - size_t(corrupt_at)] ^= 1;
    if (last_byte_override) body.back() = last_byte_override;
    std::array<uint8_t, 8> iv = kb.iv;
    for (size_t k = 0; k < 8; ++k) iv[k] ^= uint8_t(k % 2 == 0 ? seq >> 8 : seq);
    BulkCipher enc(*bulk_cipher_by_id(3), kb.key.span(), true);
    EXPECT_TRUE(enc.run(body, iv));
    std::vector<uint8_t> record;
    append_record_header(record, content::kApplicationData, true, seq, uint16_t(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    return record;
  };
  ReadState reader;
  ASSERT_EQ(reader.activate(spec, Direction::Client), CWTLS_OK);
  std::vector<uint8_t> plain;
  struct Case {
    size_t pad;
    int corrupt_at;
    uint8_t last;
    OpenStatus expected;
  };
  const Case cases[] = {
      {1, -1, 0, OpenStatus::Opened},    // the smallest padding
      {9, -1, 0, OpenStatus::Opened},    // one block more
      {17, 3, 0, OpenStatus::Dropped},   // one padding byte wrong
      {1, 1, 0, OpenStatus::Dropped},    // the only padding byte wrong
      {9, -1, 200, OpenStatus::Dropped}, // pad length beyond the record
  };
  uint16_t seq = 0;
  for (const auto &c : cases) {
    const auto r = open_one(reader, build(seq++, c.pad, c.corrupt_at, c.last), plain);
    EXPECT_EQ(r.status, c.expected) << "pad " << c.pad;
    if (c.expected == OpenStatus::Opened) {
      EXPECT_EQ(plain, (std::vector<uint8_t>{'o', 'k'}));
    }
  }
}

TEST(RecordLayer, DropsMalformedProtectedRecords) {
  const CipherSpec spec = make_spec(3, 3);
  ReadState reader;
  ASSERT_EQ(reader.activate(spec, Direction::Client), CWTLS_OK);
  std::vector<uint8_t> plain;
  const char *cases[] = {
      "e4 0000 0000",                      // empty
      "e4 0000 0007 00000000000000",       // not whole blocks
      "e4 0000 0008 0000000000000000",     // shorter than MAC and pad length
      "a4 0008 0000000000000000 0000000000000000 0000000000000000",  // no number
  };
  for (const char *c : cases) {
    EXPECT_EQ(open_one(reader, cwtls_test::hex(c), plain).status, OpenStatus::Dropped) << c;
  }
}

TEST(RecordLayer, RefusesSuitesWithoutAKeyedMac) {
  WriteState writer;
  ReadState reader;
  for (auto [bulk, mac] : {std::pair{3, 0}, {3, 4}, {0, 3}, {7, 3}, {3, 8}}) {
    const CipherSpec spec = make_spec(uint8_t(bulk), uint8_t(mac));
    EXPECT_EQ(writer.activate(spec, Direction::Server), CWTLS_ERR_UNSUPPORTED_CIPHER);
    EXPECT_EQ(reader.activate(spec, Direction::Client), CWTLS_ERR_UNSUPPORTED_CIPHER);
  }
  EXPECT_FALSE(writer.active());
  CipherSpec short_master = make_spec(3, 3);
  short_master.master_secret = SecretBytes(std::vector<uint8_t>(19, 1));
  EXPECT_EQ(writer.activate(short_master, Direction::Server), CWTLS_ERR_UNSUPPORTED_CIPHER);
}

TEST(RecordLayer, LastSequenceNumberIsKeptForTheClosingAlert) {
  WriteState writer;
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < 0xFFFF; ++i) {
    out.clear();
    ASSERT_EQ(writer.seal(content::kApplicationData, {}, out), CWTLS_OK);
  }
  out.clear();
  EXPECT_EQ(writer.seal(content::kApplicationData, {}, out), CWTLS_ERR_SEQUENCE_EXHAUSTED);
  EXPECT_TRUE(out.empty());
  const uint8_t close[6] = {1, 0, 0, 0, 0, 0};
  ASSERT_EQ(writer.seal(content::kAlert, close, out), CWTLS_OK);
  EXPECT_EQ(cwtls_test::to_hex(std::span<const uint8_t>(out).first(3)), "c2ffff");
  EXPECT_EQ(writer.seal(content::kAlert, close, out), CWTLS_ERR_SEQUENCE_EXHAUSTED);
}

TEST(RecordLayer, RefusesRecordsLongerThanTheLengthField) {
  const CipherSpec spec = make_spec(3, 3);
  WriteState writer;
  std::vector<uint8_t> out;
  EXPECT_EQ(writer.seal(content::kApplicationData, std::vector<uint8_t>(65536), out),
            CWTLS_ERR_RECORD_TOO_LONG);
  ASSERT_EQ(writer.seal(content::kApplicationData, std::vector<uint8_t>(65535), out), CWTLS_OK);
  ASSERT_EQ(writer.activate(spec, Direction::Server), CWTLS_OK);
  out.clear();
  // Fragment, 20-byte MAC and at least one pad-length byte must fit 65535.
  EXPECT_EQ(writer.seal(content::kApplicationData, std::vector<uint8_t>(65535 - 20), out),
            CWTLS_ERR_RECORD_TOO_LONG);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(writer.seal(content::kApplicationData, std::vector<uint8_t>(65535 - 20 - 8), out),
            CWTLS_OK);
  EXPECT_EQ(out.size(), 5u + 65528u);
}

TEST(RecordLayer, ReplayWindowOfTheConfiguredLength) {
  const CipherSpec spec = make_spec(3, 1);
  WriteState writer;
  ReadState reader(4);
  ASSERT_EQ(writer.activate(spec, Direction::Client), CWTLS_OK);
  ASSERT_EQ(reader.activate(spec, Direction::Client), CWTLS_OK);
  std::vector<std::vector<uint8_t>> records(12);
  for (auto &r : records) ASSERT_EQ(writer.seal(content::kApplicationData, {}, r), CWTLS_OK);
  std::vector<uint8_t> plain;
  for (size_t i : {0, 1, 2, 3, 4, 5}) {
    ASSERT_EQ(open_one(reader, records[i], plain).status, OpenStatus::Opened) << i;
  }
  // The window holds 2..5: those are duplicates, 0 and 1 are older than the
  // window and refused rather than taken again.
  EXPECT_EQ(open_one(reader, records[5], plain).status, OpenStatus::Duplicate);
  EXPECT_EQ(open_one(reader, records[2], plain).status, OpenStatus::Duplicate);
  EXPECT_EQ(open_one(reader, records[0], plain).status, OpenStatus::Dropped);
  EXPECT_EQ(open_one(reader, records[1], plain).status, OpenStatus::Dropped);
  // A jump ahead leaves a gap: numbers in the window not yet seen are taken
  // once, late ones below it are refused.
  EXPECT_EQ(open_one(reader, records[9], plain).status, OpenStatus::Opened);
  EXPECT_EQ(open_one(reader, records[7], plain).status, OpenStatus::Opened);
  EXPECT_EQ(open_one(reader, records[7], plain).status, OpenStatus::Duplicate);
  EXPECT_EQ(open_one(reader, records[6], plain).status, OpenStatus::Opened);
  EXPECT_EQ(open_one(reader, records[5], plain).status, OpenStatus::Dropped);
  EXPECT_EQ(open_one(reader, records[8], plain).status, OpenStatus::Opened);
  EXPECT_EQ(open_one(reader, records[11], plain).status, OpenStatus::Opened);
  EXPECT_EQ(open_one(reader, records[8], plain).status, OpenStatus::Duplicate);
  EXPECT_EQ(open_one(reader, records[7], plain).status, OpenStatus::Dropped);
  EXPECT_EQ(open_one(reader, records[10], plain).status, OpenStatus::Opened);
  // A new activation starts an empty window.
  ASSERT_EQ(reader.activate(spec, Direction::Client), CWTLS_OK);
  EXPECT_EQ(open_one(reader, records[0], plain).status, OpenStatus::Opened);
}

TEST(RecordLayer, ReplayAfterAWholeWindowOfNewerRecordsIsRefused) {
  // The default window of 32: a record replayed after 40 newer ones.
  const CipherSpec spec = make_spec(3, 3);
  WriteState writer;
  ReadState reader;
  ASSERT_EQ(writer.activate(spec, Direction::Client), CWTLS_OK);
  ASSERT_EQ(reader.activate(spec, Direction::Client), CWTLS_OK);
  std::vector<std::vector<uint8_t>> records(41);
  for (auto &r : records) ASSERT_EQ(writer.seal(content::kApplicationData, {}, r), CWTLS_OK);
  std::vector<uint8_t> plain;
  for (auto &r : records) ASSERT_EQ(open_one(reader, r, plain).status, OpenStatus::Opened);
  EXPECT_EQ(open_one(reader, records[0], plain).status, OpenStatus::Dropped);
  EXPECT_EQ(open_one(reader, records[8], plain).status, OpenStatus::Dropped);
  EXPECT_EQ(open_one(reader, records[9], plain).status, OpenStatus::Duplicate);
  EXPECT_EQ(open_one(reader, records[40], plain).status, OpenStatus::Duplicate);
}
