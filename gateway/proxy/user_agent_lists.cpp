// Loading of the User-Agent list files. Runs on the proxy settings thread;
// takes UserAgentListLock only to swap a list in or out, after the file has
// been read.
#include "gateway/proxy/user_agent_lists.h"

#include <new>
#include <utility>

#include "platform/program_dir.h"

plat::CritSec UserAgentListLock;

namespace {

constexpr size_t kListPadding = 16;

UserAgentList include_list;
UserAgentList exclude_list;

void Refresh(UserAgentList& list, const char* name) {
  const std::string path = plat::ProgramDir() + name;
  const plat::FileStamp stamp = plat::GetFileStamp(path);
  if (!stamp.exists) {
    UserAgentList gone;
    plat::CritSecLock guard(UserAgentListLock);
    if (list.loaded) std::swap(list, gone);
    return;
  }
  {
    plat::CritSecLock guard(UserAgentListLock);
    if (list.loaded && list.stamp == stamp) return;
  }
  UserAgentList fresh;
  try {
    if (!plat::ReadWholeFile(path, fresh.text)) return;
    fresh.text.append(kListPadding, '\0');
  } catch (const std::bad_alloc&) {
    return;
  }
  fresh.loaded = true;
  fresh.stamp = stamp;
  plat::CritSecLock guard(UserAgentListLock);
  std::swap(list, fresh);
}

}  // namespace

const UserAgentList& UserAgentIncludeList() { return include_list; }
const UserAgentList& UserAgentExcludeList() { return exclude_list; }

void RefreshUserAgentLists() {
  Refresh(include_list, "UAINCLUDE.TXT");
  Refresh(exclude_list, "UAEXCLUDE.TXT");
}

void FreeUserAgentLists() {
  UserAgentList a, b;
  plat::CritSecLock guard(UserAgentListLock);
  std::swap(include_list, a);
  std::swap(exclude_list, b);
}
