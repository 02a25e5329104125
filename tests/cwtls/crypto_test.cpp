// The primitives the record layer runs on: HMAC-SHA-1 and HMAC-MD5 with the
// RFC 2202 vectors, DES (legacy provider) and 3DES (default provider) with
// known answers, through the layer's single library context.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cwtls/bulk_cipher.h"
#include "cwtls/crypto_context.h"
#include "cwtls/hmac.h"
#include "tests/cwtls/test_util.h"

using namespace cwtls;
using cwtls_test::hex;
using cwtls_test::to_hex;

namespace {

std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Hmac, Rfc2202Vectors) {
  struct Case {
    Hash hash;
    std::vector<uint8_t> key, data;
    const char *mac;
  };
  const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
  const Case cases[] = {
      {Hash::Sha1, std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Hash::Sha1, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Hash::Sha1, std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Hash::Sha1, std::vector<uint8_t>(80, 0xaa), bytes(large),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Hash::Md5, std::vector<uint8_t>(16, 0x0b), bytes("Hi There"),
       "9294727a3638bb1c13f48ef8158bfc9d"},
      {Hash::Md5, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {Hash::Md5, std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {Hash::Md5, std::vector<uint8_t>(80, 0xaa), bytes(large),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(to_hex(hmac(c.hash, c.key, {c.data})), c.mac);
    // A keyed object reused, with the message in two parts, gives the same.
    Hmac mac(c.hash, c.key);
    std::vector<uint8_t> out(mac.size());
    const std::span<const uint8_t> all(c.data);
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(mac.compute({all.first(3), all.subspan(3)}, out.data()));
      EXPECT_EQ(to_hex(out), c.mac);
    }
  }
}

TEST(BulkCiphers, DesAndTripleDesKnownAnswers) {
  ASSERT_NE(crypto().des_cbc, nullptr) << "legacy provider not loaded";
  ASSERT_NE(crypto().des_ede3_cbc, nullptr);
  struct Case {
    uint8_t id;
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      // The classic single-block DES example (one block of CBC from a zero IV is ECB).
      {5, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      // Three-key TDEA example of NIST SP 800-67.
      {6, "0123456789abcdef23456789abcdef01456789abcdef0123",
       "54686520717566636b2062726f776e20666f78206a756d70",
       "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
  };
  const std::array<uint8_t, 8> zero_iv{};
  for (const auto &c : cases) {
    const BulkCipherInfo &info = *bulk_cipher_by_id(c.id);
    BulkCipher enc(info, hex(c.key), true), dec(info, hex(c.key), false);
    ASSERT_TRUE(enc.valid() && dec.valid()) << info.name;
    auto data = hex(c.plain);
    if (c.id == 6) {
      // The example runs ECB: encrypt block by block from a zero IV.
      for (size_t off = 0; off < data.size(); off += 8) {
        ASSERT_TRUE(enc.run(std::span<uint8_t>(data).subspan(off, 8), zero_iv));
      }
    } else {
      ASSERT_TRUE(enc.run(data, zero_iv));
    }
    EXPECT_EQ(to_hex(data), c.cipher) << info.name;
  }
  // CBC round trip from a non-zero IV, repeated on the same keyed objects.
  const std::array<uint8_t, 8> iv = {9, 8, 7, 6, 5, 4, 3, 2};
  for (uint8_t id : {uint8_t(5), uint8_t(6), uint8_t(3)}) {
    const BulkCipherInfo &info = *bulk_cipher_by_id(id);
    std::vector<uint8_t> key(info.expanded_bytes, 0x42);
    BulkCipher enc(info, key, true), dec(info, key, false);
    for (int round = 0; round < 2; ++round) {
      std::vector<uint8_t> data(32, uint8_t(round)), orig = data;
      ASSERT_TRUE(enc.run(data, iv));
      EXPECT_NE(data, orig);
      ASSERT_TRUE(dec.run(data, iv));
      EXPECT_EQ(data, orig) << info.name;
    }
    std::vector<uint8_t> partial(9);
    EXPECT_FALSE(enc.run(partial, iv));
    EXPECT_FALSE(BulkCipher(info, std::vector<uint8_t>(info.expanded_bytes + 1), true).valid());
  }
}

TEST(CryptoContext, MadeOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const CryptoContext *> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = &crypto();
      unsigned char buf[16];
      EXPECT_TRUE(random_bytes(buf, sizeof buf));
      EXPECT_EQ(hmac(Hash::Sha1, std::vector<uint8_t>{1}, {std::vector<uint8_t>{2}}).size(), 20u);
    });
  }
  for (auto &t : threads) t.join();
  for (const auto *p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0]->libctx, nullptr);
}
