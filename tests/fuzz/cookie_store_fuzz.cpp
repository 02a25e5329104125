// Fuzz target for the cookie store, which parses Set-Cookie values from
// content servers and writes and reads the subscriber's cookie file. The
// input is split at NULs into the Set-Cookie value (cut at its first control
// character, as the header reader gives it), the request host (without
// blanks) and the request path (from a '/'). A subscriber's session stores the cookies; the Cookie header built
// from them must fit its block and end in CR LF, the cookie file must hold no
// more than whole lines, and a new session of the subscriber must read back
// every persistent cookie the file can hold, field for field. Single-threaded.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "gateway/identity/client_sessions.h"
#include "gateway/identity/cookie_files.h"
#include "gateway/identity/cookie_store.h"
#include "gateway/identity/session_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "platform/clock.h"
#include "platform/program_dir.h"

namespace {

constexpr uint32_t kAddress = 0x0100000A;  // 10.0.0.1 in network byte order
constexpr time_t kNow = 1930651200;         // 2031-03-07 12:00 UTC

void Check(bool ok) {
  if (!ok) std::abort();
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/kavrix-cookie-fuzz-XXXXXX";
  Check(mkdtemp(dir) != nullptr);  // left behind: a few bytes per fuzzing run
  plat::SetProgramDirForTest(dir);
  plat::SetLocalClockForTest([] { return plat::LocalAt(kNow); });
  SessionSettings settings;
  settings.EnableCookies = 1;
  PublishSessionSettings(settings);
  RadiusAddSession("10.0.0.1", "4917000001", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string Part(const std::string& input, size_t& pos) {
  if (pos >= input.size()) return {};
  const size_t end = std::min(input.find('\0', pos), input.size());
  std::string part = input.substr(pos, end - pos);
  pos = end + 1;
  return part;
}

// A value as a reader of the file sees it: leading blanks skipped.
std::string Trimmed(const std::string& text) { return text.substr(std::min(text.find_first_not_of(' '), text.size())); }

// What comes back from the file: a persistent cookie without ';' or control
// characters whose value is more than blanks.
bool FileCanHold(const CookieEntry& e) {
  for (const std::string* field : {&e.domain, &e.path, &e.name, &e.value})
    for (char c : *field)
      if (c == ';' || static_cast<unsigned char>(c) < 32) return false;
  return !Trimmed(e.value).empty() && e.expiry > static_cast<uint32_t>(kNow);
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

using Key = std::tuple<std::string, std::string, std::string>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  std::string value = Part(input, pos);
  for (size_t i = 0; i < value.size(); ++i)
    if (static_cast<unsigned char>(value[i]) < 32) value.resize(i);
  // As the method handler gives them: a host without blanks or control
  // characters, a path from the URL's first '/'.
  std::string host;
  for (char c : Part(input, pos))
    if (static_cast<unsigned char>(c) > 32) host += c;
  std::string path = Part(input, pos);
  if (path.empty() || path[0] != '/') path = "/" + path;

  WSPInitSessionTable();
  unlink((plat::ProgramDir() + "COOKIES/491700/4917000001-cookies.DAT").c_str());
  std::map<Key, CookieEntry*> kept;
  {
    WSPSessionHandle session = WSPAllocSessionHandle(kAddress, 0);
    Check(static_cast<bool>(session));
    WSPParseSetCookie(session.get(), value.c_str(), host.c_str(), path.c_str());
    WSPParseSetCookie(session.get(), value.c_str(), host.c_str(), path.c_str());  // the same again: replaced

    char block[512];
    memset(block, 'x', sizeof block);
    block[0] = '\0';
    WSPBuildCookieHeader(session.get(), host.c_str(), path.c_str(), block, sizeof block);
    const size_t length = strnlen(block, sizeof block);
    Check(length < sizeof block);
    Check(length == 0 || (length >= 10 && memcmp(block, "Cookie: ", 8) == 0 && block[length - 2] == '\r' &&
                          block[length - 1] == '\n'));

    for (CookieEntry* e = session->Cookies.get(); e; e = e->next.get()) {
      Check(!e->name.empty() && !e->path.empty() && !e->domain.empty());
      Check(e->name.size() <= kCookieNameMax && e->value.size() <= kCookieValueMax);
      Check(e->path.size() <= kCookiePathMax && e->domain.size() <= kCookieDomainMax);
      if (FileCanHold(*e)) kept[{Lower(e->domain), Lower(e->path), Lower(e->name)}] = e;
    }

    // A new session of the subscriber reads back what the file can hold.
    WSPSessionHandle next = WSPAllocSessionHandle(kAddress, 1);
    LoadCookieFile(next.get());
    size_t loaded = 0;
    for (const CookieEntry* e = next->Cookies.get(); e; e = e->next.get()) {
      ++loaded;
      const auto it = kept.find({Lower(e->domain), Lower(e->path), Lower(e->name)});
      Check(it != kept.end());
      Check(e->value == Trimmed(it->second->value) && e->expiry == it->second->expiry);
    }
    Check(loaded == kept.size());
  }
  return 0;
}
