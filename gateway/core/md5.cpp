// MD5 message digest (RFC 1321). The message is processed in 64-byte blocks of
// sixteen little-endian words; MD5Final appends 0x80, zeros up to 56 bytes of
// the last block and the bit length as a little-endian 64-bit number. All state
// lives in the caller's MD5Context: no shared state, no locks. Contexts are
// wiped after use because they carry RADIUS shared secrets.
#include "gateway/core/md5.h"

#include <cstring>
#include <string.h>

namespace {

// floor(abs(sin(i + 1)) * 2^32) for step i.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: four per round, repeated four times within the round.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Folds one 64-byte block into state.
void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned round = i / 16;
    uint32_t f;
    unsigned k;
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d;          k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d);      k = (7 * i) % 16; break;
    }
    const uint32_t next = b + RotateLeft(a + f + kSine[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  explicit_bzero(x, sizeof x);
}

}  // namespace

void MD5Init(MD5Context& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.bitCount = 0;
  std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

void MD5Update(MD5Context& ctx, const void* data, size_t length) {
  if (length == 0) return;
  const auto* in = static_cast<const unsigned char*>(data);
  size_t used = static_cast<size_t>(ctx.bitCount >> 3) & 63;
  ctx.bitCount += static_cast<uint64_t>(length) << 3;

  if (used != 0) {
    const size_t room = 64 - used;
    if (length < room) {
      std::memcpy(ctx.buffer + used, in, length);
      return;
    }
    std::memcpy(ctx.buffer + used, in, room);
    Transform(ctx.state, ctx.buffer);
    in += room;
    length -= room;
  }
  for (; length >= 64; in += 64, length -= 64) Transform(ctx.state, in);
  if (length != 0) std::memcpy(ctx.buffer, in, length);
}

void MD5Final(MD5Context& ctx, unsigned char out[MD5DigestSize]) {
  unsigned char lengthBytes[8];
  const uint64_t bits = ctx.bitCount;
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(bits >> (8 * i));

  // 0x80 and zeros so that the length field ends the last block.
  static constexpr unsigned char kPadding[64] = {0x80};
  const size_t used = static_cast<size_t>(bits >> 3) & 63;
  const size_t padLength = used < 56 ? 56 - used : 120 - used;
  MD5Update(ctx, kPadding, padLength);
  MD5Update(ctx, lengthBytes, sizeof lengthBytes);

  for (int i = 0; i < 4; ++i) StoreLE32(out + 4 * i, ctx.state[i]);
  explicit_bzero(&ctx, sizeof ctx);
}

void MD5Digest(const void* data, size_t length, unsigned char out[MD5DigestSize]) {
  MD5Context ctx;
  MD5Init(ctx);
  MD5Update(ctx, data, length);
  MD5Final(ctx, out);
}
