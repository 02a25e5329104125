// The error-text table of the WTLS layer.
#include "cwtls/errors.h"

namespace {

// A code paired with its text, one entry for each negative result code.
struct ErrorText {
  int code;
  const char *text;
};

// Searched front to back by CWTLS_ErrorText, so order carries no meaning; a negative code left out
// of this table reads as "unknown error".
constexpr ErrorText kTexts[] = {
    {CWTLS_ERR_INVALID_ARGUMENT, "invalid argument"},
    {CWTLS_ERR_NO_MEMORY, "out of memory"},
    {CWTLS_ERR_CRYPTO, "cryptographic library failure"},
    {CWTLS_ERR_UNSUPPORTED_CIPHER, "unsupported cipher suite"},
    {CWTLS_ERR_UNSUPPORTED_KEY_EXCHANGE, "unsupported key exchange suite"},
    {CWTLS_ERR_NO_CONNECTION, "no connection for this address"},
    {CWTLS_ERR_BAD_RECORD, "malformed record"},
    {CWTLS_ERR_RECORD_TOO_LONG, "record too long"},
    {CWTLS_ERR_SEQUENCE_EXHAUSTED, "sequence numbers exhausted"},
    {CWTLS_ERR_CONNECTION_NOT_OPEN, "connection not open"},
    {CWTLS_ERR_HANDSHAKE_FAILURE, "handshake failure"},
    {CWTLS_ERR_FILE_READ, "cannot read file"},
    {CWTLS_ERR_FILE_WRITE, "cannot write file"},
    {CWTLS_ERR_BAD_KEY, "bad private key or pass phrase"},
    {CWTLS_ERR_BAD_CERTIFICATE, "bad certificate"},
    {CWTLS_ERR_KEY_MISMATCH, "key does not match certificate"},
    {CWTLS_ERR_NO_IDENTITY, "no server identity"},
    {CWTLS_ERR_SEND_FAILED, "transport send failed"},
    {CWTLS_ERR_BAD_SESSION, "bad session"},
};

}  // namespace

const char *CWTLS_ErrorText(int code) {
  // Every non-negative value counts as success, so positive results such as counts also give "no
  // error" without a search.
  if (code >= 0) {
    return "no error";
  }
  for (const auto &t : kTexts) {
    if (t.code == code) {
      return t.text;
    }
  }
  // Reached only for a negative code that no entry lists.
  return "unknown error";
}
