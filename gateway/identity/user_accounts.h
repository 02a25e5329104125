// User accounts of USERS.TXT: start and stop calls of the program entry, the
// checks of the WSP method handler and the lookups of the RADIUS password
// check. Not built yet: nothing is loaded, the password switches read as off,
// every check refuses and no account is found.
#pragma once
#include <cstddef>
#include <cstdint>

int InitUserAccounts();
int StopUserAccounts();

// The RequirePasswordRadius switch (0 or 1). Placeholder: 0.
uint32_t GetRequirePasswordRadius();

// 1 and the password of the first account line of user (at most
// output_size - 1 characters, NUL-terminated); else 0 with an empty output.
// Placeholder: 0.
int GetUserAccountPassword(const char* user, char* output, size_t output_size);

// 1 while WAP 1.x requests must carry valid credentials (RequirePasswordWSP).
// Placeholder: 0.
int GetRequirePasswordWSP();

// 1 when USERS.TXT has an account line with user and password. Placeholder: 0.
int CheckUserAccount(const char* user, const char* password);

// 1 when an address line of USERS.TXT covers the dotted client address.
// Placeholder: 0.
int CheckUserAccountAddress(const char* address);
