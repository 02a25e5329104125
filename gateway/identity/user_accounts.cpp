// User accounts of USERS.TXT (placeholder until they are built: nothing to
// start, no password required, every check refuses, no account is found).
#include "gateway/identity/user_accounts.h"

int InitUserAccounts() { return 1; }

int StopUserAccounts() { return 1; }

uint32_t GetRequirePasswordRadius() { return 0; }

int GetUserAccountPassword(const char*, char* output, size_t output_size) {
  if (output != nullptr && output_size > 0) output[0] = '\0';
  return 0;
}

int GetRequirePasswordWSP() { return 0; }

int CheckUserAccount(const char*, const char*) { return 0; }

int CheckUserAccountAddress(const char*) { return 0; }
