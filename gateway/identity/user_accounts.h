// User accounts of USERS.TXT: start and stop calls of the program entry, and
// the lookups that the RADIUS password check uses. Not built yet: these
// start nothing, the RequirePasswordRadius switch reads as off and no
// account is found.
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
