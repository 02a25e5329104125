// URL rewrite text. Loaded on the settings thread, read by any thread under
// UrlRewriteLock.
#include "gateway/core/url_rewrite_rules.h"

#include <optional>

#include "platform/files.h"
#include "platform/program_dir.h"

plat::CritSec UrlRewriteLock;

namespace {

std::optional<std::string> rules;
plat::FileStamp loaded_stamp;  // of the last successful load; kept when the file goes

}  // namespace

const std::string* UrlRewriteRulesLocked() { return rules ? &*rules : nullptr; }

void RefreshUrlRewriteRules() {
  const std::string path = plat::ProgramDir() + "URLREWRITE.TXT";
  const plat::FileStamp now = plat::GetFileStamp(path);
  if (!now.exists) {
    plat::CritSecLock lock(UrlRewriteLock);
    rules.reset();
    return;
  }
  if (now == loaded_stamp) return;
  std::string text;
  if (!plat::ReadWholeFile(path, text)) return;  // tried again at the next pass
  plat::CritSecLock lock(UrlRewriteLock);
  rules = std::move(text);
  loaded_stamp = now;
}

void ResetUrlRewriteRulesForTest() {
  plat::CritSecLock lock(UrlRewriteLock);
  rules.reset();
  loaded_stamp = plat::FileStamp{};
}
