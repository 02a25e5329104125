// Record framing: the header variants an independent decoder shows, several
// records in one datagram, and datagrams cut short.
#include "cwtls/record_header.h"

#include <gtest/gtest.h>

#include "tests/cwtls/test_util.h"

using namespace cwtls;
using cwtls_test::hex;
using cwtls_test::to_hex;

TEST(RecordHeader, SplitsEveryHeaderVariant) {
  struct Case {
    const char *datagram;
    bool has_sequence;
    uint16_t sequence;
    const char *payload;
  };
  const Case cases[] = {
      {"c2 ffff 0006 0205 11223344", true, 0xFFFF, "020511223344"},
      {"82 0006 0205 11223344", false, 0, "020511223344"},
      {"42 0005 0205 11223344", true, 5, "020511223344"},  // no length: to the end
      {"02 0205 11223344", false, 0, "020511223344"},
      {"e4 0007 0008 0000000000000000", true, 7, "0000000000000000"},
  };
  for (const auto &c : cases) {
    const auto bytes = hex(c.datagram);
    const auto records = split_records(bytes);
    ASSERT_EQ(records.size(), 1u) << c.datagram;
    const Record &r = records[0];
    EXPECT_EQ(r.header, bytes[0]);
    EXPECT_EQ(r.type, bytes[0] & 0x0F);
    EXPECT_EQ(r.ciphered, (bytes[0] & 0x20) != 0);
    EXPECT_EQ(r.has_sequence, c.has_sequence);
    EXPECT_EQ(r.sequence, c.sequence);
    EXPECT_EQ(to_hex(r.payload), c.payload);
    EXPECT_EQ(r.bytes.size(), bytes.size());
  }
}

TEST(RecordHeader, SeveralRecordsAndTruncatedOnes) {
  // Handshake record, then an alert without length field to the end.
  const auto two = hex("c3 0000 0003 0e0000  42 0001 0100 00000000");
  auto records = split_records(two);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, content::kHandshake);
  EXPECT_EQ(to_hex(records[0].bytes), "c3000000030e0000");
  EXPECT_EQ(records[1].type, content::kAlert);
  EXPECT_EQ(records[1].sequence, 1);
  EXPECT_EQ(to_hex(records[1].payload), "010000000000");

  // A record whose length runs past the datagram, or whose fields are cut,
  // is dropped with whatever follows; the records before it stay.
  const char *cut[] = {"c3 0000 0003 0e0000  c4 0001 0009 01", "c3 0000 0003 0e0000  c4 00",
                       "c3 0000 0003 0e0000  c4 0001 00", "c3 0000 0003 0e0000  84"};
  for (const char *c : cut) {
    records = split_records(hex(c));
    ASSERT_EQ(records.size(), 1u) << c;
    EXPECT_EQ(records[0].type, content::kHandshake);
  }
  EXPECT_TRUE(split_records({}).empty());
  // Zero-length records are records too.
  EXPECT_EQ(split_records(hex("c4 0000 0000 c4 0001 0000")).size(), 2u);
}

TEST(RecordHeader, WritesBothFields) {
  std::vector<uint8_t> out;
  append_record_header(out, content::kApplicationData, true, 0x1234, 0x0010);
  append_record_header(out, content::kAlert, false, 0xFFFF, 6);
  EXPECT_EQ(to_hex(out), "e412340010" "c2ffff0006");
}
