// The algorithm tables of the WTLS layer: bulk ciphers and MAC algorithms by
// their wire ids, with the sizes the key derivation and the record layer use.
// Constant data only; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cwtls {

enum class Hash : uint8_t { Sha1, Md5 };

// Digest length of a hash: 20 for SHA-1, 16 for MD5.
size_t hash_bytes(Hash h);

enum class Primitive : uint8_t { Rc5, Des, Des3 };

struct BulkCipherInfo {
  uint8_t id;
  const char *name;
  size_t key_bytes;       // key material taken from the key block
  size_t expanded_bytes;  // key the cipher runs with
  size_t iv_bytes;
  bool exportable;        // its key is expanded from the key block's key
  Primitive primitive;
};

struct MacInfo {
  uint8_t id;
  const char *name;
  size_t key_bytes;
  size_t mac_bytes;
  Hash hash;
  bool negotiable;  // false: never chosen in a handshake
};

constexpr size_t kCipherBlockBytes = 8;
constexpr size_t kMaxMacBytes = 20;
constexpr size_t kMasterSecretBytes = 20;
constexpr size_t kRandomBytes = 16;

// The table entry of a bulk cipher id (1..6), or null for any other id.
const BulkCipherInfo *bulk_cipher_by_id(uint8_t id);

// The table entry of a MAC id that a connection may run with (1, 2, 3, 5, 6,
// 7), or null. Ids 0 (no MAC) and 4 (an unkeyed XOR checksum) have none: a
// connection protected by either could be forged.
const MacInfo *mac_by_id(uint8_t id);

}  // namespace cwtls
