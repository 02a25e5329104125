// Cookie files of the subscribers. Every read, write and deletion runs under
// WSPSessionWideLock, so two sessions of one subscriber never interleave their
// files within this process; a rewrite goes through a temporary file named
// with the process id and a rename, so a reader never sees half a file.
#include "gateway/identity/cookie_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "gateway/identity/cookie_store.h"
#include "platform/files.h"
#include "platform/program_dir.h"

namespace {

using cookie_detail::CookieOwner;

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kFolderChars = 6;  // characters of the MSISDN that name its folder

bool IsFileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '_';
}

bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), kFolderMode) == 0 || errno == EEXIST; }

std::string CookieFilePath(const std::string& msisdn, bool create) {
  std::string dir;
  GetCookieDirectory(msisdn.c_str(), dir, create ? 1 : 0);
  return dir + msisdn + "-cookies.DAT";
}

// A cookie the file cannot hold faithfully: a ';' would shift the fields and a
// character below 32 would end the line early when the file is read again.
bool Storable(const CookieEntry& e) {
  for (const std::string* field : {&e.domain, &e.path, &e.name, &e.value})
    for (char c : *field)
      if (c == ';' || static_cast<unsigned char>(c) < 32) return false;
  return true;
}

// Reads at most kCookieFileReadMax bytes; a line cut by the bound is dropped.
std::string ReadBounded(int fd) {
  std::string text;
  char buf[65536];
  while (text.size() < kCookieFileReadMax) {
    const size_t want = std::min(sizeof buf, kCookieFileReadMax + 1 - text.size());
    const ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kCookieFileReadMax) {
    text.resize(kCookieFileReadMax);
    size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) >= 32) --end;
    text.resize(end);
  }
  return text;
}

// One field of a line: up to the next ';' (cut to max characters); the cursor
// moves past the ';' and the blanks after it. No ';': empty, and false.
bool Field(std::string_view line, size_t& pos, size_t max, std::string& out) {
  const size_t semi = line.find(';', pos);
  if (semi == std::string_view::npos) return false;
  out = std::string(line.substr(pos, std::min(semi - pos, max)));
  pos = semi + 1;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  return true;
}

uint32_t Hex(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    n = n * 16 + static_cast<uint64_t>(d);
    if (n > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

void LoadLine(const CookieOwner& owner, std::string_view line) {
  std::string domain, path, name, value;
  size_t pos = 0;
  if (!Field(line, pos, kCookieDomainMax, domain) || !Field(line, pos, kCookiePathMax, path) ||
      !Field(line, pos, kCookieNameMax, name) || !Field(line, pos, kCookieValueMax, value))
    return;
  const uint32_t expiry = Hex(line.substr(pos));
  if (value.empty() || expiry == 0) return;
  cookie_detail::AddCookie(owner, name, value, path, domain, expiry, 1);
}

// Writes text to a temporary file beside path and renames it over path.
bool ReplaceFile(const std::string& path, const std::string& text) {
  const std::string temp = path + "." + std::to_string(getpid()) + ".TMP";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return false;
  bool ok = fchmod(fd, kFileMode) == 0 && plat::WriteAll(fd, text.data(), text.size());
  ok = (close(fd) == 0) && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

size_t CookieFileLineSize(const CookieEntry& cookie) {
  constexpr size_t kSeparators = 4;  // the ';' between the five fields
  constexpr size_t kExpiryDigits = 8;
  const size_t line = cookie.domain.size() + cookie.path.size() + cookie.name.size() + cookie.value.size() +
                      kSeparators + kExpiryDigits;
  return std::min(line, kCookieFileLineMax) + 2;
}

int IsCookieFileMSISDN(const std::string& msisdn) {
  if (msisdn.empty()) return 0;
  for (char c : msisdn)
    if (!IsFileNameChar(c)) return 0;
  return 1;
}

int GetCookieDirectory(const char* msisdn, std::string& output, int create) {
  const std::string number = msisdn ? msisdn : "";
  const std::string top = plat::ProgramDir() + "COOKIES/";
  output = top + number.substr(0, kFolderChars) + "/";
  if (!create) return 1;
  return (MakeFolder(top) && MakeFolder(output)) ? 1 : 0;
}

void cookie_detail::LoadCookieFile(const CookieOwner& owner) {
  if (owner.settings->PersistentCookiesAsSession) return;
  plat::CritSecLock lock(WSPSessionWideLock);
  WSPSession* s = owner.session;
  if (owner.msisdn.empty() || s->CookiesLoaded) return;
  s->CookiesLoaded = 1;
  if (!owner.file_allowed) return;
  const int fd = open(CookieFilePath(owner.msisdn, false).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string text = ReadBounded(fd);
    const std::string_view all = text;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = pos;
      while (end < all.size() && static_cast<unsigned char>(all[end]) >= 32) ++end;
      LoadLine(owner, all.substr(pos, end - pos));
      pos = end;
      while (pos < all.size() && static_cast<unsigned char>(all[pos]) <= 32) ++pos;
    }
    plat::TouchFile(fd);
  }
  close(fd);
}

void cookie_detail::WriteCookieFile(const CookieOwner& owner) {
  if (owner.settings->PersistentCookiesAsSession) return;
  plat::CritSecLock lock(WSPSessionWideLock);
  if (owner.msisdn.empty() || !owner.file_allowed) return;
  std::string text;
  for (const CookieEntry* e = owner.session->Cookies.get(); e; e = e->next.get()) {
    if (e->name.empty() || e->value.empty() || e->expiry <= owner.now || !Storable(*e)) continue;
    char expiry[16];
    snprintf(expiry, sizeof expiry, "%08X", e->expiry);
    std::string line = e->domain + ";" + e->path + ";" + e->name + ";" + e->value + ";" + expiry;
    if (line.size() > kCookieFileLineMax) line.resize(kCookieFileLineMax);
    text += line + "\r\n";
  }
  const std::string path = CookieFilePath(owner.msisdn, !text.empty());
  if (text.empty()) {
    unlink(path.c_str());
    return;
  }
  if (ReplaceFile(path, text)) return;
  // The daily purge may have removed the emptied folder meanwhile: make it again once.
  CookieFilePath(owner.msisdn, true);
  if (!ReplaceFile(path, text)) unlink(path.c_str());
}

void LoadCookieFile(WSPSession* session) {
  if (session) cookie_detail::LoadCookieFile(cookie_detail::OwnerOf(session));
}

void WriteCookieFile(WSPSession* session) {
  if (session) cookie_detail::WriteCookieFile(cookie_detail::OwnerOf(session));
}
