// User accounts of USERS.TXT (placeholder until they are built: nothing to
// start, no password required, every check refuses).
#include "gateway/identity/user_accounts.h"

int InitUserAccounts() { return 1; }

int StopUserAccounts() { return 1; }

int GetRequirePasswordWSP() { return 0; }

int CheckUserAccount(const char*, const char*) { return 0; }

int CheckUserAccountAddress(const char*) { return 0; }
