// User accounts of USERS.TXT. ThreadLoadUserAccountFile reads the file aside
// and swaps the new text in under accounts_lock; every check walks the text
// under the same lock, so it sees the old or the new file whole. The lock is
// innermost (no log line, no other lock under it). The switches are atomics
// written by the loader alone; a user file that cannot be read is told on the
// console and in the error log by the loader, under its stamps_lock only.
#include "gateway/identity/user_accounts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/thread_registry.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/ipv4.h"
#include "platform/no_destroy.h"
#include "platform/program_dir.h"

namespace {

constexpr uint32_t kLoadPassMs = 1000;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// The loaded file, guarded by accounts_lock; never destroyed, so a thread
// that outlives the stop wait never meets a freed text.
struct LoadedFile {
  bool loaded = false;
  std::string text;  // the file's bytes
};
std::mutex accounts_lock;
plat::NoDestroy<LoadedFile> accounts;

std::atomic<uint32_t> require_wsp{0};
std::atomic<uint32_t> require_http{0};
std::atomic<uint32_t> require_radius{0};

// Stamps of the files last acted on, and whether USERS.TXT was found
// unreadable at the last look (told once per failure period); the loader
// thread's own.
std::mutex stamps_lock;
plat::FileStamp users_stamp;
plat::FileStamp ini_stamp;
bool users_unreadable = false;

bool IsLineEnd(char c) { return static_cast<unsigned char>(c) < 32; }

// One line of the file with its two fields: first runs to the first ',' (or
// the line end), rest follows the ',' and the blanks after it.
struct Line {
  std::string_view whole;
  std::string_view first;
  std::string_view rest;
  bool has_comma = false;
};

// Calls fn(line) for each line of text until fn returns true; true when it did.
template <typename Fn>
bool ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < text.size() && !IsLineEnd(text[pos])) ++pos;
    Line line;
    line.whole = text.substr(start, pos - start);
    const size_t comma = line.whole.find(',');
    line.first = line.whole.substr(0, comma);
    if (comma != std::string_view::npos) {
      line.has_comma = true;
      size_t r = comma + 1;
      while (r < line.whole.size() && line.whole[r] == ' ') ++r;
      line.rest = line.whole.substr(r);
    }
    if (fn(line)) return true;
    while (pos < text.size() && IsLineEnd(text[pos])) ++pos;
  }
  return false;
}

// Strict dotted address of a field (at most kUserAccountFieldMax characters
// looked at, trailing blanks allowed).
bool FieldAddress(std::string_view field, in_addr* out) {
  field = field.substr(0, kUserAccountFieldMax);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  return plat::ParseIPv4(field, out);
}

bool IsAddressLine(const Line& line) {
  in_addr a{};
  return FieldAddress(line.first, &a);
}

// An account line of user: its user field equals user in any case.
bool IsAccountOf(const Line& line, std::string_view user) {
  return line.has_comma && plat::EqualsNoCase(line.first, user) && !IsAddressLine(line);
}

std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// The start and the end of a period in which USERS.TXT exists but cannot be
// read (a file the service's account may not read, say): told once each on
// standard error and in the error log, however often the loader looks
// meanwhile (stamps_lock held, nothing else).
void ReportUsersUnreadable(const std::string& path, const std::string& reason, bool has_accounts) {
  users_unreadable = true;
  ConsoleError("cannot read the user file %s: %s; %s until it can be read", path.c_str(), reason.c_str(),
               has_accounts ? "the accounts loaded last stay in force" : "no account is loaded");
  const std::string text = "The user file cannot be read: " + reason;
  WriteErrorLog(nullptr, "", "ERROR", "USERS.TXT", "", text.c_str());
}

void ReportUsersReadable(const std::string& path) {
  users_unreadable = false;
  ConsoleError("the user file %s can be read again; its accounts are in force", path.c_str());
  WriteErrorLog(nullptr, "", "ERROR", "USERS.TXT", "", "The user file can be read again");
}

}  // namespace

int InitUserAccounts() {
  return StartRegisteredThread("ThreadLoadUserAccountFile", ThreadLoadUserAccountFile) ? 1 : 0;
}

int StopUserAccounts() {
  std::string gone;
  std::lock_guard<std::mutex> guard(accounts_lock);
  accounts.value.text.swap(gone);
  accounts.value.loaded = false;
  return 1;
}

int GetRequirePasswordWSP() { return static_cast<int>(require_wsp.load()); }
int GetRequirePasswordHTTP() { return static_cast<int>(require_http.load()); }
int GetRequirePasswordRadius() { return static_cast<int>(require_radius.load()); }

int IsIPv4AddressText(const char* text) {
  in_addr a{};
  return text && FieldAddress(text, &a) ? 1 : 0;
}

int CheckUserAccount(const char* user, const char* password) {
  const std::string_view name = Text(user);
  const std::string_view pass = Text(password);
  if (name.empty()) return 0;
  std::lock_guard<std::mutex> guard(accounts_lock);
  if (!accounts.value.loaded) return 0;
  return ForEachLine(accounts.value.text, [&](const Line& line) {
           return IsAccountOf(line, name) && plat::EqualsNoCase(line.rest, pass);
         })
             ? 1
             : 0;
}

int GetUserAccountPassword(const char* user, char* output, size_t size) {
  if (output && size > 0) output[0] = '\0';
  const std::string_view name = Text(user);
  if (name.empty()) return 0;
  std::lock_guard<std::mutex> guard(accounts_lock);
  if (!accounts.value.loaded) return 0;
  return ForEachLine(accounts.value.text, [&](const Line& line) {
           if (!IsAccountOf(line, name)) return false;
           if (output && size > 0) {
             const size_t n = std::min(line.rest.size(), size - 1);
             std::memcpy(output, line.rest.data(), n);
             output[n] = '\0';
           }
           return true;
         })
             ? 1
             : 0;
}

int CheckUserAccountAddress(const char* address) {
  in_addr client{};
  if (!address || !plat::ParseIPv4(address, &client)) return 0;
  const uint32_t c = ntohl(client.s_addr);
  std::lock_guard<std::mutex> guard(accounts_lock);
  if (!accounts.value.loaded) return 0;
  return ForEachLine(accounts.value.text, [&](const Line& line) {
           in_addr entry{};
           if (!FieldAddress(line.first, &entry)) return false;
           in_addr mask_addr{};
           const uint32_t mask = FieldAddress(line.rest, &mask_addr) ? ntohl(mask_addr.s_addr) : kAllOnes;
           return (c & mask) == (ntohl(entry.s_addr) & mask);
         })
             ? 1
             : 0;
}

void UserAccountsLoadPass() {
  std::lock_guard<std::mutex> stamps_guard(stamps_lock);
  const std::string& dir = plat::ProgramDir();

  const std::string users_path = dir + "USERS.TXT";
  const plat::FileStamp users_now = plat::GetFileStamp(users_path);
  if (users_now.exists && !(users_now == users_stamp)) {
    std::string fresh;
    std::string reason;
    try {
      errno = 0;
      if (users_now.size < 0 || static_cast<uint64_t>(users_now.size) > kUserAccountFileMax)
        reason = strerror(EFBIG);
      else if (!plat::ReadWholeFile(users_path, fresh))
        reason = errno != 0 ? strerror(errno) : "not a regular file";
      else if (fresh.size() > kUserAccountFileMax)
        reason = strerror(EFBIG);
    } catch (const std::bad_alloc&) {
      reason = strerror(ENOMEM);
    }
    bool had_accounts = false;
    {
      std::lock_guard<std::mutex> guard(accounts_lock);
      had_accounts = accounts.value.loaded;
      if (reason.empty()) {
        accounts.value.text.swap(fresh);
        accounts.value.loaded = true;
      }
    }
    if (reason.empty()) {
      users_stamp = users_now;
      if (users_unreadable) ReportUsersReadable(users_path);
    } else if (!users_unreadable) {
      ReportUsersUnreadable(users_path, reason, had_accounts);
    }
  }

  const std::string ini_path = GetIniPath();
  const plat::FileStamp ini_now = plat::GetFileStamp(ini_path);
  if (ini_now.exists && !(ini_now == ini_stamp)) {
    plat::IniFile ini;
    if (ini.Load(ini_path)) {
      ini_stamp = ini_now;
      require_wsp.store(IniYesNo(ini, "RequirePasswordWSP", false));
      require_http.store(IniYesNo(ini, "RequirePasswordHTTP", false));
      require_radius.store(IniYesNo(ini, "RequirePasswordRadius", false));
    }
  }
}

void ThreadLoadUserAccountFile() {
  while (StopFlag.load() == 0) {
    UserAccountsLoadPass();
    plat::SleepMs(kLoadPassMs);
  }
}

void ResetUserAccountsForTest() {
  StopUserAccounts();
  std::lock_guard<std::mutex> stamps_guard(stamps_lock);
  users_stamp = plat::FileStamp{};
  ini_stamp = plat::FileStamp{};
  users_unreadable = false;
  require_wsp.store(0);
  require_http.store(0);
  require_radius.store(0);
}
