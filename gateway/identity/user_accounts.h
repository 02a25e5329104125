// User accounts of USERS.TXT: start and stop calls of the program entry and
// the checks of the WSP method handler. Not built yet: nothing is loaded, the
// password switch stays off and every check refuses.
#pragma once

int InitUserAccounts();
int StopUserAccounts();

// 1 while WAP 1.x requests must carry valid credentials (RequirePasswordWSP).
// Placeholder: 0.
int GetRequirePasswordWSP();

// 1 when USERS.TXT has an account line with user and password. Placeholder: 0.
int CheckUserAccount(const char* user, const char* password);

// 1 when an address line of USERS.TXT covers the dotted client address.
// Placeholder: 0.
int CheckUserAccountAddress(const char* address);
