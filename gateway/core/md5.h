// MD5 message digest (RFC 1321): an incremental context (MD5Init, MD5Update,
// MD5Final) and the one-shot MD5Digest. Used for RADIUS authenticators and
// User-Password hiding and for HTTP Digest authentication values. Written here
// so that the builds without TLS need no crypto library. Every call works only
// on the caller's context and buffers: no shared state, no locks.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes of an MD5 digest.
inline constexpr size_t MD5DigestSize = 16;

// Running state of one digest; owned by the caller, one thread at a time.
struct MD5Context {
  uint32_t state[4];          // A, B, C, D
  uint64_t bitCount;          // message length in bits so far, modulo 2^64
  unsigned char buffer[64];   // bytes of the block being filled
};

// Starts a digest in ctx (RFC 1321 initial values, empty message).
void MD5Init(MD5Context& ctx);
// Adds length bytes at data to the digest (data may be null when length is 0).
void MD5Update(MD5Context& ctx, const void* data, size_t length);
// Pads the message, writes the 16-byte digest to out and wipes ctx; call
// MD5Init before using ctx again.
void MD5Final(MD5Context& ctx, unsigned char out[MD5DigestSize]);
// The 16-byte digest of length bytes at data written to out (data may be null
// when length is 0).
void MD5Digest(const void* data, size_t length, unsigned char out[MD5DigestSize]);
