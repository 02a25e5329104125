// User accounts of USERS.TXT (start and stop calls; nothing to start yet).
#include "gateway/identity/user_accounts.h"

int InitUserAccounts() { return 1; }

int StopUserAccounts() { return 1; }

