// Server keys and certificates read from files: the private key as PKCS#8
// (normally encrypted with a pass phrase, PEM or DER) and the certificate as
// X.509 in PEM or DER, the form the server sends to phones.
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

#include "cwtls/cwtls.h"
#include "cwtls/server_objects.h"

namespace {

// Deleters that let unique_ptr release the library objects on every return path below.
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX *c) const { OSSL_DECODER_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};

// Looks for the PEM armour anywhere in the file, not only at its start; anything else is taken as
// DER.
bool is_pem(const CWTLS_Block &file) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  const std::string_view text(reinterpret_cast<const char *>(file.data()), file.length());
  return text.find(kBegin) != std::string_view::npos;
}

}  // namespace

int CWTLS_PrivateKey_loadPKCS8(CWTLS_PrivateKey **out, const char *path, const char *pass_phrase) {
  if (out == nullptr || path == nullptr || pass_phrase == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  CWTLS_Block *raw = nullptr;
  if (CWTLS_Block_readFile(path, &raw) != CWTLS_OK) {
    return CWTLS_ERR_FILE_READ;
  }
  CWTLS_BlockPtr file(raw);
  EVP_PKEY *pkey = nullptr;
  // Decodes only an RSA key pair, in the form is_pem chose; the decoder writes the key into pkey.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &pkey, is_pem(*file) ? "PEM" : "DER", nullptr, "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  int rc = CWTLS_ERR_BAD_KEY;
  // The pass phrase is set even for a key that is not encrypted.
  if (decoder &&
      OSSL_DECODER_CTX_set_passphrase(decoder.get(),
                                      reinterpret_cast<const unsigned char *>(pass_phrase),
                                      std::strlen(pass_phrase)) == 1) {
    const unsigned char *data = file->data();
    size_t left = file->length();
    if (OSSL_DECODER_from_data(decoder.get(), &data, &left) == 1 && pkey != nullptr) {
      *out = cwtls::private_key_from(pkey);
      rc = *out != nullptr ? CWTLS_OK : CWTLS_ERR_BAD_KEY;
    }
  }
  EVP_PKEY_free(pkey);
  // Clears the errors the decoder left on this thread, so they do not show up in a later library
  // call.
  ERR_clear_error();
  return rc;
}

int CWTLS_Certificate_load(CWTLS_Certificate **out, const char *path) {
  if (out == nullptr || path == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  CWTLS_Block *raw = nullptr;
  if (CWTLS_Block_readFile(path, &raw) != CWTLS_OK) {
    return CWTLS_ERR_FILE_READ;
  }
  CWTLS_BlockPtr file(raw);
  if (!is_pem(*file)) {
    *out = cwtls::certificate_from_der(file->bytes);
    return *out != nullptr ? CWTLS_OK : CWTLS_ERR_BAD_CERTIFICATE;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(file->data(), int(file->length())));
  std::unique_ptr<X509, X509Free> x509(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!x509) {
    return CWTLS_ERR_BAD_CERTIFICATE;
  }
  unsigned char *der = nullptr;
  // The PEM certificate is encoded back to DER so the stored bytes and the RSA check are the same
  // as for a DER file.
  const int length = i2d_X509(x509.get(), &der);
  if (length <= 0) {
    return CWTLS_ERR_BAD_CERTIFICATE;
  }
  *out = cwtls::certificate_from_der(std::span<const uint8_t>(der, size_t(length)));
  // The DER copy was allocated by i2d_X509; certificate_from_der has copied what it keeps before
  // this free.
  OPENSSL_free(der);
  return *out != nullptr ? CWTLS_OK : CWTLS_ERR_BAD_CERTIFICATE;
}
