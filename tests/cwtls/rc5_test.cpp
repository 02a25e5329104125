// RC5-32: the published 12-round vectors, then the 16 rounds the record layer
// runs, and CBC chaining.
#include "cwtls/rc5.h"

#include <gtest/gtest.h>

#include "tests/cwtls/test_util.h"

using cwtls::Rc5;
using cwtls_test::hex;
using cwtls_test::to_hex;

// Each case's plaintext is the previous case's ciphertext, so the five vectors form one chain and
// an early failure also breaks every later case.
TEST(Rc5, PublishedTwelveRoundVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "0000000000000000", "21a5dbee154b8f6d"},
      {"915f4619be41b2516355a50110a9ce91", "21a5dbee154b8f6d", "f7c013ac5b2b8952"},
      {"783348e75aeb0f2fd7b169bb8dc16787", "f7c013ac5b2b8952", "2f42b3b70369fc92"},
      {"dc49db1375a5584f6485b413b5f12baf", "2f42b3b70369fc92", "65c178b284d197cc"},
      {"5269f149d41ba0152497574d7f153125", "65c178b284d197cc", "eb44e415da319824"},
  };
  for (const auto &c : cases) {
    Rc5 rc5(hex(c.key), 12);
    ASSERT_TRUE(rc5.valid());
    auto block = hex(c.plain);
    rc5.encrypt_block(block.data());
    EXPECT_EQ(to_hex(block), c.cipher) << c.key;
    // Decrypting in place with the same object must restore the plaintext, so each vector also
    // checks the inverse direction.
    rc5.decrypt_block(block.data());
    EXPECT_EQ(to_hex(block), c.plain) << c.key;
  }
}

TEST(Rc5, SixteenRoundsDifferFromTwelveAndInvert) {
  const auto key = hex("915f4619be41b2516355a50110a9ce91");
  Rc5 r12(key, 12), r16(key, 16);
  auto a = hex("21a5dbee154b8f6d"), b = a;
  r12.encrypt_block(a.data());
  r16.encrypt_block(b.data());
  // With the same key and block, 12 and 16 rounds give different ciphertext, which shows the round
  // count passed to the constructor is used.
  EXPECT_NE(a, b);
  r16.decrypt_block(b.data());
  EXPECT_EQ(to_hex(b), "21a5dbee154b8f6d");
}

TEST(Rc5, CbcChainsBlocksAndRejectsPartialBlocks) {
  const auto key = hex("00112233445566778899aabbccddeeff");
  Rc5 rc5(key, 16);
  const std::array<uint8_t, 8> iv = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> data(24, 0x5a);
  auto cbc = data;
  ASSERT_TRUE(rc5.cbc_encrypt(cbc, iv));
  // By hand: each block is XORed with the previous ciphertext, then enciphered.
  std::array<uint8_t, 8> chain = iv;
  // Builds the expected CBC output by hand over three 8-byte blocks, starting the chain from the
  // IV.
  for (size_t off = 0; off < data.size(); off += 8) {
    uint8_t block[8];
    for (int k = 0; k < 8; ++k) block[k] = data[off + k] ^ chain[k];
    rc5.encrypt_block(block);
    EXPECT_EQ(0, memcmp(block, cbc.data() + off, 8)) << off;
    std::copy(block, block + 8, chain.begin());
  }
  ASSERT_TRUE(rc5.cbc_decrypt(cbc, iv));
  EXPECT_EQ(cbc, data);
  // 12 bytes is not a whole number of 8-byte blocks, so encryption must refuse.
  std::vector<uint8_t> partial(12);
  EXPECT_FALSE(rc5.cbc_encrypt(partial, iv));
  // A round count of 256 makes the object report itself invalid.
  EXPECT_FALSE(Rc5(key, 256).valid());
}
