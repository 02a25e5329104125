// The server's key exchange computations: the RSA pre-master secret is no
// oracle (every kind of bad block gives 20 fresh random bytes, never an
// error), and DH public values outside 1 < Y < p-1 are refused.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "cwtls/key_exchange.h"
#include "cwtls/server_objects.h"

namespace {

using cwtls::SecretBytes;

std::vector<uint8_t> encrypt(EVP_PKEY *key, std::vector<uint8_t> plain, bool prefix) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = size_t(EVP_PKEY_get_size(key));
  std::vector<uint8_t> out(len);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  if (prefix) {
    out.insert(out.begin(), {uint8_t(len >> 8), uint8_t(len)});
  }
  return out;
}

std::vector<uint8_t> bytes_of(const SecretBytes &s) { return {s.span().begin(), s.span().end()}; }

TEST(KeyExchange, RsaPreMasterWithOrWithoutLengthAndNoOracleOnFailure) {
  EVP_PKEY *key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  std::vector<uint8_t> pre(20, 0x02);
  pre[0] = 1;
  for (bool prefix : {true, false}) {
    EXPECT_EQ(bytes_of(cwtls::rsa_pre_master(key, encrypt(key, pre, prefix), 1)), pre);
  }
  auto good = encrypt(key, pre, true);
  auto flipped = good;
  flipped[40] ^= 1;
  std::vector<uint8_t> longer(21, 1);
  struct Case {
    const char *name;
    std::vector<uint8_t> body;
    uint8_t version;
  } cases[] = {
      {"corrupted block", flipped, 1},
      {"wrong version byte", good, 2},
      {"21-byte secret", encrypt(key, longer, true), 1},
      {"short block", std::vector<uint8_t>(good.begin(), good.end() - 1), 1},
      {"empty", {}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = bytes_of(cwtls::rsa_pre_master(key, c.body, c.version));
    const auto b = bytes_of(cwtls::rsa_pre_master(key, c.body, c.version));
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b) << "random each time, so only the Finished fails";
    EXPECT_NE(a, pre);
  }
  EVP_PKEY_free(key);
}

TEST(KeyExchange, DhRefusesValuesOutsideTheOpenRange) {
  CWTLS_TmpKeyStore store;
  auto key = cwtls::tmp_dh_key(store, 512);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->bits, 512u);
  EXPECT_EQ(cwtls::tmp_dh_key(store, 512), key) << "made once, then reused";
  auto body_of = [](const BIGNUM *v) {
    std::vector<uint8_t> b = cwtls::bn_bytes(v);
    if (b.empty()) b.push_back(0);
    b.insert(b.begin(), {uint8_t(b.size() >> 8), uint8_t(b.size())});
    return b;
  };
  cwtls::BnPtr v(BN_new());
  for (int which = 0; which < 4; ++which) {
    // 0, 1, p-1, p
    if (which < 2) {
      BN_set_word(v.get(), static_cast<BN_ULONG>(which));
    } else {
      BN_copy(v.get(), key->p.get());
      if (which == 2) BN_sub_word(v.get(), 1);
    }
    EXPECT_FALSE(cwtls::dh_pre_master(*key, body_of(v.get())).has_value()) << which;
  }
  // A proper value: both sides agree on g^(xy).
  cwtls::BnPtr x(BN_new()), yc(BN_new()), z(BN_new());
  BN_CTX *ctx = BN_CTX_new();
  BN_set_word(x.get(), 123456789);
  BN_mod_exp(yc.get(), key->g.get(), x.get(), key->p.get(), ctx);
  BN_mod_exp(z.get(), key->y.get(), x.get(), key->p.get(), ctx);
  BN_CTX_free(ctx);
  auto shared = cwtls::dh_pre_master(*key, body_of(yc.get()));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(bytes_of(*shared), cwtls::bn_bytes(z.get()));
  // A length field that does not fill the message is malformed.
  auto body = body_of(yc.get());
  body.push_back(0);
  EXPECT_FALSE(cwtls::dh_pre_master(*key, body).has_value());
}

}  // namespace
