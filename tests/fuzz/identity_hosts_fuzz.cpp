// Fuzz target for the identity host lists, which see host names from client
// requests and entries from the settings file. The input is split at its
// first NUL: the part before it becomes settings text (each line a
// CustomHHEForDomain value), the rest the host. The host is checked against
// the rebuilt list and the result held to its contract: a match hands out
// one of the list's entries of at most 99 characters, no match an empty
// entry. Single-threaded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_settings.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string entries = input.substr(0, split);
  const std::string host = split == std::string::npos ? std::string() : input.substr(split + 1);

  std::string ini = "[TOLVA]\n";
  uint32_t number = 1;
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find('\n', start);
    if (end == std::string::npos) end = entries.size();
    ini += "CustomHHEForDomain" + std::to_string(number++) + "=" + entries.substr(start, end - start) + "\n";
    start = end + 1;
  }
  plat::IniFile file;
  file.LoadText(ini);

  RadiusSettings settings;
  settings.HHECallbackURL = "http://127.0.0.1:1/";
  PublishRadiusSettings(settings);
  FreeDomainLists();
  RebuildDomainList(file, CustomHHEDomainList, kCustomHHEForDomainKey);
  std::vector<std::string> list;
  {
    plat::CritSecLock lock(CustomHHEDomainList.lock);
    list = CustomHHEDomainList.entries;
  }

  std::string entry = "x";
  const int matched = CheckCustomHHEForDomain(host.c_str(), entry);
  if (matched) {
    Check(matched == 1);
    Check(entry.size() <= kDomainEntryMax);
    bool listed = false;
    for (const std::string& e : list) listed = listed || e == entry;
    Check(listed);
  } else {
    Check(entry.empty());
  }
  return 0;
}
