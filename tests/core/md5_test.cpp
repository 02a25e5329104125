// MD5: the RFC 1321 test suite and messages around the padding boundaries,
// in one call and fed in pieces of awkward sizes.
#include "gateway/core/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Pairs a message with its expected digest as lowercase hex. The message is a std::string so that
// the zero byte in AllByteValues is kept.
struct DigestCase {
  std::string message;
  const char* hex;
};

// Gives two lowercase hex digits per digest byte in order, for example 0x0c becomes "0c", so the
// result compares directly with the texts in Cases.
std::string Hex(const unsigned char (&digest)[MD5DigestSize]) {
  std::string text;
  char two[3];
  for (unsigned char b : digest) {
    // The buffer holds both digits and the terminator that snprintf always writes.
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// Holds every byte value 0 to 255 once, in order, including zero and those above 127.
std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// A function-local static, so the list is built once and shared by both tests that walk it. For 55
// bytes, the 1 padding byte and 8 length bytes make exactly 64, so one block; from 56 bytes a
// second block is needed.
const std::vector<DigestCase>& Cases() {
  static const std::vector<DigestCase> cases = {
      // RFC 1321, appendix A.5.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Lengths where the padding and the length field just fit, just spill into
      // a second block, or the message fills whole blocks.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
      // Bytes above 127 must not be sign-extended into the words.
      {AllByteValues(), "e2c865db4162bed963bfaa9ef6ac18f0"},
  };
  return cases;
}

TEST(MD5Test, OneShotDigestMatchesKnownValues) {
  for (const auto& c : Cases()) {
    unsigned char digest[MD5DigestSize];
    MD5Digest(c.message.data(), c.message.size(), digest);
    EXPECT_EQ(Hex(digest), c.hex) << "length " << c.message.size();
  }
}

TEST(MD5Test, IncrementalDigestMatchesKnownValuesForAnyPieceSize) {
  // Pieces of 63, 64 and 65 straddle the 64-byte block, so buffered bytes must join the next
  // call's. For example, 120 bytes in pieces of 65 go as 65 then 55.
  for (size_t piece : {1, 3, 55, 63, 64, 65}) {
    for (const auto& c : Cases()) {
      MD5Context ctx;
      MD5Init(ctx);
      // An empty update before any data must change nothing, or even the empty message would fail.
      MD5Update(ctx, nullptr, 0);
      for (size_t at = 0; at < c.message.size(); at += piece) {
        MD5Update(ctx, c.message.data() + at, std::min(piece, c.message.size() - at));
      }
      unsigned char digest[MD5DigestSize];
      MD5Final(ctx, digest);
      EXPECT_EQ(Hex(digest), c.hex) << "length " << c.message.size() << ", pieces of " << piece;
    }
  }
}

// The first 1000-byte call leaves 1000 − 15×64 = 40 bytes buffered, so most later calls begin
// mid-block.
TEST(MD5Test, MillionLettersInUnalignedPieces) {
  const std::string piece(1000, 'a');
  MD5Context ctx;
  MD5Init(ctx);
  for (int i = 0; i < 1000; ++i) MD5Update(ctx, piece.data(), piece.size());
  unsigned char digest[MD5DigestSize];
  MD5Final(ctx, digest);
  EXPECT_EQ(Hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
