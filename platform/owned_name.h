// Names in /dev/shm that one account uses: the statistics areas and the named
// locks. A name is used only when the effective user created it or owns it: a
// file another account made first (or keeps) is never opened for use, so that
// account can neither hold the name's lock nor write into what it maps. The
// owner is reported so the caller can name that account.
#pragma once
#include <sys/types.h>

#include <string>

namespace plat {

struct OwnedName {
  enum Status { kOpened, kForeign, kError };
  Status status = kError;
  int fd = -1;           // kOpened: read/write, close-on-exec; the caller closes it
  bool created = false;  // kOpened: made by this call
  uid_t owner = 0;       // kForeign: the account that owns the name
  int error = 0;         // kError: the system error
};

// Opens /dev/shm/<name> for reading and writing, creating it (mode 0660, also
// under a narrower umask) when it does not exist. Links are never followed and
// only regular files are used; a name owned by another account is kForeign,
// also for root, and is left as it is (no mode change, no lock, no write).
OwnedName OpenOwnedName(const std::string& name);

// The account's user name, or its number when it has none.
std::string AccountName(uid_t uid);

// "Shared memory area <name> belongs to another account (<account>)!\n", the
// start refusal of a program whose guard name another account holds.
std::string ForeignAreaMessage(const std::string& name, uid_t owner);

}  // namespace plat
