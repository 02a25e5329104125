// Bulk cipher and MAC tables of the WTLS layer.
#include "cwtls/cipher_suites.h"

namespace cwtls {

namespace {

// Fields are id, name, key bytes from the key block, expanded key bytes, IV bytes, exportable,
// primitive; RC5_CBC_40, for example, takes 5 bytes of key material and runs with a 16-byte key.
constexpr BulkCipherInfo kBulkCiphers[] = {
    {1, "RC5_CBC_40", 5, 16, 8, true, Primitive::Rc5},
    {2, "RC5_CBC_56", 7, 16, 8, true, Primitive::Rc5},
    {3, "RC5_CBC", 16, 16, 8, false, Primitive::Rc5},
    {4, "DES_CBC_40", 5, 8, 8, true, Primitive::Des},
    {5, "DES_CBC", 8, 8, 8, false, Primitive::Des},
    {6, "3DES_CBC_EDE", 24, 24, 8, false, Primitive::Des3},
};

// MD5_40 is the only entry marked not negotiable.
constexpr MacInfo kMacs[] = {
    {1, "SHA_40", 20, 5, Hash::Sha1, true},
    {2, "SHA_80", 20, 10, Hash::Sha1, true},
    {3, "SHA", 20, 20, Hash::Sha1, true},
    {5, "MD5_40", 16, 5, Hash::Md5, false},
    {6, "MD5_80", 16, 10, Hash::Md5, true},
    {7, "MD5", 16, 16, Hash::Md5, true},
};

}  // namespace

// Any value other than Sha1 gives 16.
size_t hash_bytes(Hash h) { return h == Hash::Sha1 ? 20 : 16; }

// The returned pointer is into a static table and stays valid for the program's lifetime.
const BulkCipherInfo *bulk_cipher_by_id(uint8_t id) {
  for (const auto &b : kBulkCiphers) {
    if (b.id == id) {
      return &b;
    }
  }
  return nullptr;
}

const MacInfo *mac_by_id(uint8_t id) {
  for (const auto &m : kMacs) {
    if (m.id == id) {
      return &m;
    }
  }
  return nullptr;
}

}  // namespace cwtls
