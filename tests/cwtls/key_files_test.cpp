// Server keys and certificates read from files: encrypted PKCS#8 keys in PEM
// and DER with their pass phrase, X.509 certificates in PEM and DER, and the
// error codes of missing, wrong and malformed files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cwtls/cwtls.h"

namespace {

struct Bio {
  BIO *b = BIO_new(BIO_s_mem());
  ~Bio() { BIO_free(b); }
  std::string text() const {
    char *data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, size_t(n));
  }
};

class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrix-cwtls-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    pkey_ = EVP_RSA_gen(1024);
    ASSERT_NE(pkey_, nullptr);
    x509_ = X509_new();
    X509_set_version(x509_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509_), 7);
    X509_gmtime_adj(X509_getm_notBefore(x509_), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509_), 86400L);
    X509_set_pubkey(x509_, pkey_);
    X509_set_issuer_name(x509_, X509_get_subject_name(x509_));
    ASSERT_GT(X509_sign(x509_, pkey_, EVP_sha256()), 0);
  }
  void TearDown() override {
    EVP_PKEY_free(pkey_);
    X509_free(x509_);
    std::filesystem::remove_all(dir_);
  }

  std::string Write(const std::string &name, const std::string &bytes) {
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
    return dir_ + name;
  }
  std::string KeyPem(const char *pass) {
    Bio bio;
    PEM_write_bio_PKCS8PrivateKey(bio.b, pkey_, EVP_aes_256_cbc(), pass, int(strlen(pass)),
                                  nullptr, nullptr);
    return bio.text();
  }
  std::string KeyDer(const char *pass) {
    Bio bio;
    i2d_PKCS8PrivateKey_bio(bio.b, pkey_, EVP_aes_128_cbc(), pass, int(strlen(pass)), nullptr,
                            nullptr);
    return bio.text();
  }
  std::string CertPem() {
    Bio bio;
    PEM_write_bio_X509(bio.b, x509_);
    return bio.text();
  }
  std::string CertDer() {
    Bio bio;
    i2d_X509_bio(bio.b, x509_);
    return bio.text();
  }

  int LoadKey(const std::string &path, const char *pass) {
    CWTLS_PrivateKey *key = nullptr;
    const int rc = CWTLS_PrivateKey_loadPKCS8(&key, path.c_str(), pass);
    EXPECT_EQ(rc == CWTLS_OK, key != nullptr);
    CWTLS_PrivateKey_free(key);
    return rc;
  }
  int LoadCert(const std::string &path) {
    CWTLS_Certificate *cert = nullptr;
    const int rc = CWTLS_Certificate_load(&cert, path.c_str());
    EXPECT_EQ(rc == CWTLS_OK, cert != nullptr);
    CWTLS_Certificate_free(cert);
    return rc;
  }

  std::string dir_;
  EVP_PKEY *pkey_ = nullptr;
  X509 *x509_ = nullptr;
};

TEST_F(KeyFilesTest, EncryptedPkcs8KeysLoadOnlyWithTheirPassPhrase) {
  const std::string pem = Write("k.pem", KeyPem("Ketrud"));
  const std::string der = Write("k.der", KeyDer("Ketrud"));
  EXPECT_EQ(LoadKey(pem, "Ketrud"), CWTLS_OK);
  EXPECT_EQ(LoadKey(der, "Ketrud"), CWTLS_OK);
  EXPECT_EQ(LoadKey(pem, "ketrud"), CWTLS_ERR_BAD_KEY);
  EXPECT_EQ(LoadKey(der, ""), CWTLS_ERR_BAD_KEY);
  EXPECT_EQ(LoadKey(dir_ + "missing.key", "Ketrud"), CWTLS_ERR_FILE_READ);
  EXPECT_EQ(LoadKey(dir_, "Ketrud"), CWTLS_ERR_FILE_READ);  // a folder
  EXPECT_EQ(LoadKey(Write("g.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nxyz\n"), "Ketrud"),
            CWTLS_ERR_BAD_KEY);
  EXPECT_EQ(LoadKey(Write("e.key", ""), "Ketrud"), CWTLS_ERR_BAD_KEY);
  // The public half alone is no private key.
  Bio pub;
  PEM_write_bio_PUBKEY(pub.b, pkey_);
  EXPECT_EQ(LoadKey(Write("pub.pem", pub.text()), "Ketrud"), CWTLS_ERR_BAD_KEY);
  EXPECT_EQ(CWTLS_PrivateKey_loadPKCS8(nullptr, pem.c_str(), "Ketrud"), CWTLS_ERR_INVALID_ARGUMENT);
}

TEST_F(KeyFilesTest, CertificatesLoadFromPemOrDerAndPairWithTheirKey) {
  EXPECT_EQ(LoadCert(Write("c.der", CertDer())), CWTLS_OK);
  EXPECT_EQ(LoadCert(Write("c.bad", CertDer().substr(10))), CWTLS_ERR_BAD_CERTIFICATE);
  EXPECT_EQ(LoadCert(Write("c.trail", CertDer() + "x")), CWTLS_ERR_BAD_CERTIFICATE);
  EXPECT_EQ(LoadCert(Write("c.gpem", "-----BEGIN CERTIFICATE-----\n!!\n")),
            CWTLS_ERR_BAD_CERTIFICATE);
  EXPECT_EQ(LoadCert(dir_ + "missing.crt"), CWTLS_ERR_FILE_READ);

  CWTLS_PrivateKey *key = nullptr;
  CWTLS_Certificate *cert = nullptr;
  ASSERT_EQ(CWTLS_PrivateKey_loadPKCS8(&key, Write("k.pem", KeyPem("pw")).c_str(), "pw"), CWTLS_OK);
  ASSERT_EQ(CWTLS_Certificate_load(&cert, Write("c.pem", CertPem()).c_str()), CWTLS_OK);
  // The certificate read from PEM is sent as its DER.
  CWTLS_Block *encoded = nullptr;
  ASSERT_EQ(CWTLS_Certificate_encode(cert, &encoded), CWTLS_OK);
  const std::string der = CertDer();
  EXPECT_EQ(std::string(encoded->bytes.begin(), encoded->bytes.end()), der);
  CWTLS_Block_free(encoded);
  CWTLS_Identity *identity = CWTLS_Identity_new(key, cert, 1);
  EXPECT_NE(identity, nullptr);
  CWTLS_Identity_free(identity);
  CWTLS_PrivateKey_free(key);
  CWTLS_Certificate_free(cert);
}

}  // namespace
