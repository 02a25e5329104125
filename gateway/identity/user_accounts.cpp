// User accounts of USERS.TXT (start and stop calls; nothing to start yet, no
// account is loaded).
#include "gateway/identity/user_accounts.h"

int InitUserAccounts() { return 1; }

int StopUserAccounts() { return 1; }

uint32_t GetRequirePasswordRadius() { return 0; }

int GetUserAccountPassword(const char*, char* output, size_t output_size) {
  if (output != nullptr && output_size > 0) output[0] = '\0';
  return 0;
}
