// The two User-Agent pattern files of the program directory, UAINCLUDE.TXT
// and UAEXCLUDE.TXT, held whole in memory: loaded and reloaded by the proxy
// settings thread when a file changes, dropped when it disappears, and read by
// the matcher of proxy authentication. UserAgentListLock guards both lists; it
// is held only around a list's swap or walk, with no other lock taken inside.
#pragma once
#include <string>

#include "platform/crit_sec.h"
#include "platform/files.h"

extern plat::CritSec UserAgentListLock;

// One loaded file: its bytes followed by 16 NULs, and the stamp it had.
struct UserAgentList {
  bool loaded = false;
  std::string text;
  plat::FileStamp stamp;
};

// The lists; read only while holding UserAgentListLock.
const UserAgentList& UserAgentIncludeList();
const UserAgentList& UserAgentExcludeList();

// One pass of the settings thread: UAINCLUDE.TXT, then UAEXCLUDE.TXT, each
// loaded when it exists with another stamp than the loaded one, freed when it
// is gone. A file that cannot be read keeps the old list, to be tried again.
void RefreshUserAgentLists();

// Frees both lists (the proxy's final clean-up; tests).
void FreeUserAgentLists();
