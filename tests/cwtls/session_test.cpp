// Sessions as a caller's store sees them: the constructor refuses what no
// handshake could resume (wrong master secret length, compression, unknown
// ids), the getters give back what was put in, and certificates survive
// their encoded form.
#include <gtest/gtest.h>

#include "cwtls/cwtls.h"
#include "cwtls/server_objects.h"
#include "tests/cwtls/test_identity.h"

namespace {

// SessionDeleter lets SessionPtr release sessions through CWTLS_Session_free. Because s is
// declared inside the loop, each accepted session is freed before the next case runs, including
// after the continue for refused cases.
struct SessionDeleter {
  void operator()(CWTLS_Session *s) const { CWTLS_Session_free(s); }
};
using SessionPtr = std::unique_ptr<CWTLS_Session, SessionDeleter>;

// Every case uses the same id, parameters 2 and 5, key index 1 and a one-certificate list. Only
// the master secret and the compression, bulk cipher, MAC and key exchange numbers change.
// Construction must succeed exactly where ok is true, and each accepted session must give every
// input back through its getters.
TEST(Session, ConstructorChecksAndGettersRoundTrip) {
  const uint8_t id_bytes[] = {1, 0xAB};
  CWTLS_BlockPtr id(CWTLS_Block_new(id_bytes, 2));
  // Only the length of this block matters here: 20 bytes is accepted and survives the round trip,
  // as checked below. The 19-byte block that follows is the one-short case that must be refused.
  CWTLS_BlockPtr master(CWTLS_Block_new(nullptr, 20));
  CWTLS_BlockPtr short_master(CWTLS_Block_new(nullptr, 19));
  // The certificate is compared byte for byte after the round trip, so these two bytes only need
  // to come back unchanged.
  CWTLS_BlockPtr cert(CWTLS_Block_new("\x30\x00", 2));
  const CWTLS_Block *certs[] = {cert.get()};
  // The four numbers go straight into CWTLS_Session_new in the order compression, bulk cipher,
  // MAC, key exchange. ok is the expected outcome of construction.
  struct Case {
    const char *name;
    const CWTLS_Block *master;
    uint8_t compression, bulk, mac, kx;
    bool ok;
  } cases[] = {
      {"usable", master.get(), 0, 3, 3, 8, true},
      {"export cipher and MD5_40 from a file", master.get(), 0, 1, 5, 10, true},
      {"19-byte master secret", short_master.get(), 0, 3, 3, 8, false},
      {"compression 1", master.get(), 1, 3, 3, 8, false},
      {"bulk cipher 7", master.get(), 0, 7, 3, 8, false},
      {"MAC 4", master.get(), 0, 3, 4, 8, false},
      {"MAC 0", master.get(), 0, 3, 0, 8, false},
      {"key exchange 11", master.get(), 0, 3, 3, 11, false},
      {"key exchange 1", master.get(), 0, 3, 3, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr s(CWTLS_Session_new(id.get(), c.master, 2, 5, c.compression, c.bulk, c.mac, c.kx,
                                   1, certs, 1));
    // ASSERT stops the whole test at the first mismatch. A refused case that is wrongly accepted
    // therefore ends the loop before its getters run.
    ASSERT_EQ(s != nullptr, c.ok);
    if (!s) continue;
    // a and b take the output pair of three getters in turn.
    uint8_t a = 0, b = 0;
    ASSERT_EQ(CWTLS_Session_getParameters(s.get(), &a, &b), CWTLS_OK);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(uint8_t(2), uint8_t(5)));
    ASSERT_EQ(CWTLS_Session_getCipherSpec(s.get(), &a, &b), CWTLS_OK);
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(c.bulk, c.mac));
    ASSERT_EQ(CWTLS_Session_getKeyExchange(s.get(), &a, &b), CWTLS_OK);
    // The second key-exchange value is the key index 1 passed to the constructor.
    EXPECT_EQ(std::make_pair(a, b), std::make_pair(c.kx, uint8_t(1)));
    CWTLS_Block *out = nullptr;
    ASSERT_EQ(CWTLS_Session_getId(s.get(), &out), CWTLS_OK);
    EXPECT_EQ(out->bytes, id->bytes);
    CWTLS_Block_free(out);
    ASSERT_EQ(CWTLS_Session_getMasterSecret(s.get(), &out), CWTLS_OK);
    EXPECT_EQ(out->length(), 20u);
    CWTLS_Block_free(out);
    // The count is 1, from the one-element certs array. Index 1 is one past the end and must give
    // a negative code.
    EXPECT_EQ(CWTLS_Session_getCertificateCount(s.get()), 1);
    ASSERT_EQ(CWTLS_Session_getCertificate(s.get(), 0, &out), CWTLS_OK);
    EXPECT_EQ(out->bytes, cert->bytes);
    CWTLS_Block_free(out);
    EXPECT_LT(CWTLS_Session_getCertificate(s.get(), 1, &out), 0);
  }
}

// The test identity's DER decodes and encodes back to the same bytes. The resulting certificate
// paired with an unrelated key must not make an identity, and non-DER input must fail with
// CWTLS_ERR_BAD_CERTIFICATE.
TEST(Session, CertificateEncodeDecodeAndIdentityPairing) {
  CWTLS_Identity *identity = cwtls_test::make_test_identity(512);
  ASSERT_NE(identity, nullptr);
  CWTLS_BlockPtr der(CWTLS_Block_new(identity->certificate_der.data(),
                                     uint32_t(identity->certificate_der.size())));
  CWTLS_Certificate *cert = nullptr;
  ASSERT_EQ(CWTLS_Certificate_decode(&cert, der.get()), CWTLS_OK);
  CWTLS_Block *encoded = nullptr;
  ASSERT_EQ(CWTLS_Certificate_encode(cert, &encoded), CWTLS_OK);
  EXPECT_EQ(encoded->bytes, der->bytes);
  CWTLS_Block_free(encoded);
  // The certificate of another key makes no identity.
  EVP_PKEY *other = EVP_RSA_gen(512);
  CWTLS_PrivateKey *key = cwtls::private_key_from(other);
  EXPECT_EQ(CWTLS_Identity_new(key, cert, 1), nullptr);
  CWTLS_BlockPtr junk(CWTLS_Block_new("junk", 4));
  CWTLS_Certificate *bad = nullptr;
  EXPECT_EQ(CWTLS_Certificate_decode(&bad, junk.get()), CWTLS_ERR_BAD_CERTIFICATE);
  // The wrapper key is freed before the EVP key it was made from.
  CWTLS_PrivateKey_free(key);
  EVP_PKEY_free(other);
  CWTLS_Certificate_free(cert);
  CWTLS_Identity_free(identity);
}

// With capacity 2, storing a third id drops the one stored longest ago, and storing an id again
// makes it the newest. Trace: the stores 1, 2, 1 leave the age order 2 then 1, so storing 3 drops
// 2 and keeps 1 and 3.
TEST(OwnSessionCache, CapacityDropsTheSessionStoredLongestAgo) {
  CWTLS_SessionCache cache;
  cache.capacity = 2;
  cwtls::SessionStore store;
  store.own = &cache;
  auto session = [](uint8_t id) {
    CWTLS_Session s;
    s.id = {id};
    return s;
  };
  const auto hour = std::chrono::seconds(3600);
  store.store(session(1));
  store.store(session(2));
  store.store(session(1));  // stored anew: now the newest
  store.store(session(3));
  EXPECT_TRUE(store.load(std::vector<uint8_t>{1}, hour));
  EXPECT_FALSE(store.load(std::vector<uint8_t>{2}, hour));
  EXPECT_TRUE(store.load(std::vector<uint8_t>{3}, hour));
  // entries and by_age must stay the same size, because each stored id is held once in both.
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.by_age.size(), 2u);
  // Forgetting an id must also take it out of the age order.
  store.forget(std::vector<uint8_t>{1});
  EXPECT_EQ(cache.by_age.size(), 1u);
}

}  // namespace
