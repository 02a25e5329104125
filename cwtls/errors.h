// Result codes of the WTLS layer and their texts. 0 and positive values are
// success; every failure is one of the negative codes below. The texts are
// constant strings: any thread may ask for them.
#pragma once

enum CWTLS_Error : int {
  CWTLS_OK = 0,
  CWTLS_ERR_INVALID_ARGUMENT = -1,
  CWTLS_ERR_NO_MEMORY = -2,
  CWTLS_ERR_CRYPTO = -3,
  CWTLS_ERR_UNSUPPORTED_CIPHER = -4,
  CWTLS_ERR_UNSUPPORTED_KEY_EXCHANGE = -5,
  CWTLS_ERR_NO_CONNECTION = -6,
  CWTLS_ERR_BAD_RECORD = -7,
  CWTLS_ERR_RECORD_TOO_LONG = -8,
  CWTLS_ERR_SEQUENCE_EXHAUSTED = -9,
  CWTLS_ERR_CONNECTION_NOT_OPEN = -10,
  CWTLS_ERR_HANDSHAKE_FAILURE = -11,
  CWTLS_ERR_FILE_READ = -12,
  CWTLS_ERR_FILE_WRITE = -13,
  CWTLS_ERR_BAD_KEY = -14,
  CWTLS_ERR_BAD_CERTIFICATE = -15,
  CWTLS_ERR_KEY_MISMATCH = -16,
  CWTLS_ERR_NO_IDENTITY = -17,
  CWTLS_ERR_SEND_FAILED = -18,
  CWTLS_ERR_BAD_SESSION = -19,
};

// The text of a result code: "no error" for 0 and positive values, "unknown
// error" for a code that is not listed. Never null; the text is static.
const char *CWTLS_ErrorText(int code);
