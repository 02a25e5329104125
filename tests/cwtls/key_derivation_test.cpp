// The derivation vectors fixed for the protocol: master secret, both key
// blocks, a refresh epoch, Finished, the record MAC in its three lengths and
// the padding of one record, each reproduced exactly.
#include "cwtls/key_derivation.h"

#include <gtest/gtest.h>

#include "cwtls/bulk_cipher.h"
#include "cwtls/hmac.h"
#include "cwtls/record_header.h"
#include "cwtls/record_layer.h"
#include "tests/cwtls/test_util.h"

using namespace cwtls;
using cwtls_test::hex;
using cwtls_test::to_hex;

namespace {

Random random_of(const char *text) {
  Random r{};
  const auto v = hex(text);
  std::copy(v.begin(), v.end(), r.begin());
  return r;
}

const Random kClientRandom = random_of("101112131415161718191a1b1c1d1e1f");
const Random kServerRandom = random_of("202122232425262728292a2b2c2d2e2f");

SecretBytes vector_master() {
  const auto pre = hex("01 02020202020202020202020202020202020202");
  return master_secret(Hash::Sha1, pre, kClientRandom, kServerRandom);
}

}  // namespace

TEST(KeyDerivation, MasterSecret) {
  const SecretBytes master = vector_master();
  EXPECT_EQ(to_hex(master.span()), "4d02735127768fd83d456340bc19088d79cb7764");
}

TEST(KeyDerivation, KeyBlocksPerDirectionAndRefreshEpoch) {
  const SecretBytes master = vector_master();
  struct Case {
    Direction dir;
    uint16_t seq;
    const char *mac, *key, *iv;
  };
  const Case cases[] = {
      {Direction::Client, 0, "23690eed8f0dc4f821612e563c2bbce0125c83cd",
       "1cf34c41bea5d02cec8589c796c0e683", "aa624e7fe3d33f95"},
      {Direction::Server, 0, "7aa603ff5970ee1009d4b8c0a6e3b4db9708ef7a",
       "005d2dd70dca47a4bec9b9d9ea64de0c", "61fb98ff0c8fe75f"},
      {Direction::Client, 32, "23045863a8d1857d0d28df72a43c53b0f911cd48",
       "c06ecd7a8102a1a6b2c7b095c68f4b84", "65b28f59a149aace"},
  };
  for (const auto &c : cases) {
    KeyBlock kb;
    ASSERT_TRUE(derive_key_block(*bulk_cipher_by_id(3), *mac_by_id(3), master.span(), c.dir,
                                 c.seq, kClientRandom, kServerRandom, kb));
    EXPECT_EQ(to_hex(kb.mac_secret.span()), c.mac);
    EXPECT_EQ(to_hex(kb.key.span()), c.key);
    EXPECT_EQ(to_hex(kb.iv), c.iv);
  }
  // Every number of an epoch maps to its first number.
  EXPECT_EQ(refresh_epoch(0, 5), 0);
  EXPECT_EQ(refresh_epoch(31, 5), 0);
  EXPECT_EQ(refresh_epoch(32, 5), 32);
  EXPECT_EQ(refresh_epoch(63, 5), 32);
  EXPECT_EQ(refresh_epoch(65535, 5), 65504);
  EXPECT_EQ(refresh_epoch(7, 0), 7);
  EXPECT_EQ(refresh_epoch(40000, 16), 0);
}

TEST(KeyDerivation, ExportCipherKeysAreExpandedFromTheBlockKey) {
  const SecretBytes master = vector_master();
  KeyBlock kb;
  ASSERT_TRUE(derive_key_block(*bulk_cipher_by_id(2), *mac_by_id(2), master.span(),
                               Direction::Client, 0, kClientRandom, kServerRandom, kb));
  EXPECT_EQ(kb.key.size(), 16u);
  // The block holds MAC secret (20), then 7 key bytes, then the IV.
  const SecretBytes block =
      prf(Hash::Sha1, master.span(), "client expansion",
          hex("0000 202122232425262728292a2b2c2d2e2f 101112131415161718191a1b1c1d1e1f"), 35);
  EXPECT_EQ(to_hex(kb.iv), to_hex(block.sub(27, 8)));
  EXPECT_EQ(to_hex(kb.key.span()),
            to_hex(export_key(Hash::Sha1, block.sub(20, 7), Direction::Client, kClientRandom,
                              kServerRandom, 16)
                       .span()));
}

TEST(KeyDerivation, Finished) {
  const SecretBytes master = vector_master();
  EXPECT_EQ(to_hex(finished_value(Hash::Sha1, master.span(), Direction::Client, hex("0100020102"))
                       .span()),
            "cc57b06b5b0bed45e5e8564d");
}

TEST(KeyDerivation, RecordMacTruncationsAndPadding) {
  const SecretBytes master = vector_master();
  const auto mac_secret = hex("23690eed8f0dc4f821612e563c2bbce0125c83cd");
  const auto mac_input = hex("0000 e4 0002 6869");
  const auto full = hmac(Hash::Sha1, mac_secret, {mac_input});
  EXPECT_EQ(to_hex(full), "78f5d916612e8069fb4d09a261e39b26de57c9c8");

  // The record layer writes "hi" with each SHA truncation; opened by hand with
  // the vector's key and IV (number 0, so the record IV is the IV itself).
  struct Case {
    uint8_t mac_id;
    const char *mac;
  };
  const Case cases[] = {{3, "78f5d916612e8069fb4d09a261e39b26de57c9c8"},
                        {2, "78f5d916612e8069fb4d"},
                        {1, "78f5d91661"}};
  for (const auto &c : cases) {
    CipherSpec spec;
    spec.bulk_cipher = 3;
    spec.mac = c.mac_id;
    spec.key_refresh = 5;
    spec.master_secret = master;
    spec.client_random = kClientRandom;
    spec.server_random = kServerRandom;
    WriteState writer;
    ASSERT_EQ(writer.activate(spec, Direction::Client), 0);
    std::vector<uint8_t> record;
    ASSERT_EQ(writer.seal(content::kApplicationData, hex("6869"), record), 0);
    ASSERT_EQ(record[0], 0xE4);
    const auto iv = hex("aa624e7fe3d33f95");
    std::array<uint8_t, 8> iv_array;
    std::copy(iv.begin(), iv.end(), iv_array.begin());
    BulkCipher dec(*bulk_cipher_by_id(3), hex("1cf34c41bea5d02cec8589c796c0e683"), false);
    std::vector<uint8_t> body(record.begin() + 5, record.end());
    ASSERT_TRUE(dec.run(body, iv_array));
    const std::string mac = c.mac;
    const size_t mac_len = mac.size() / 2;
    const size_t pad = (8 - (2 + mac_len + 1) % 8) % 8;
    std::string expected = "6869" + mac;
    for (size_t i = 0; i <= pad; ++i) {
      expected += cwtls_test::to_hex(std::vector<uint8_t>{uint8_t(pad)});
    }
    EXPECT_EQ(to_hex(body), expected);
    if (c.mac_id == 3) {
      EXPECT_EQ(body.size(), 24u);  // 2 + 20 + 1 = 23 bytes, so p = 1
      EXPECT_EQ(to_hex(std::span<const uint8_t>(body).last(2)), "0101");
    }
  }
}

TEST(KeyDerivation, PrfRunsPastOneDigestAndUsesTheSuiteHash) {
  const auto secret = hex("0102");
  const auto seed = hex("03");
  const SecretBytes sha = prf(Hash::Sha1, secret, "x", seed, 50);
  const SecretBytes md5 = prf(Hash::Md5, secret, "x", seed, 50);
  ASSERT_EQ(sha.size(), 50u);
  // A(1) = HMAC(secret, "x" || seed); output block 2 = HMAC(secret, A(2) || "x" || seed).
  const auto a1 = hmac(Hash::Sha1, secret, {hex("78 03")});
  const auto a2 = hmac(Hash::Sha1, secret, {a1});
  const auto block2 = hmac(Hash::Sha1, secret, {a2, hex("78 03")});
  EXPECT_EQ(to_hex(sha.sub(20, 20)), to_hex(block2));
  EXPECT_NE(to_hex(sha.span()), to_hex(md5.span()));
  EXPECT_EQ(to_hex(prf(Hash::Sha1, secret, "x", seed, 7).span()), to_hex(sha.first(7)));
}
