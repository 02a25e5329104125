// Header-block editing for the proxy's requests and responses. Runs on
// connection threads; no shared state and no locks. Every walk stays inside
// the caller's length (or the NUL that ends the text); blocks grow by a new
// GWmalloc and a copy, so a failed growth leaves the message as it was.
#include "gateway/proxy/message_util.h"

#include <cstring>
#include <string_view>

#include "gateway/core/heap.h"
#include "gateway/core/http_util.h"
#include "gateway/core/text_util.h"
#include "platform/ascii_case.h"

namespace {

constexpr size_t kEncapsulatedSize = 500;  // "Encapsulated:" value read, NUL included
constexpr uint32_t kInsertSlack = 16;
constexpr uint32_t kInsertGrowth = 512;


const char* SkipToken(const char* p) {
  while (static_cast<unsigned char>(*p) > 32) ++p;
  return p;
}

const char* SkipTabsAndBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// Offset of the next line after the one starting at pos (past its LF), or
// length when the line has no LF.
uint32_t NextLine(const char* m, uint32_t length, uint32_t pos) {
  const void* lf = pos < length ? std::memchr(m + pos, '\n', length - pos) : nullptr;
  return lf ? static_cast<uint32_t>(static_cast<const char*>(lf) - m) + 1 : length;
}

}  // namespace

int IsIcapMessage(const char* message) {
  if (!message) return 0;
  const char* p = SkipTabsAndBlanks(message);
  p = SkipTabsAndBlanks(SkipToken(p));
  p = SkipTabsAndBlanks(SkipToken(p));
  return strnlen(p, 5) == 5 && plat::EqualsNoCase(std::string_view(p, 5), "ICAP/") ? 1 : 0;
}

uint32_t HeaderBlockEnd(const char* message) {
  if (!message) return 0;
  for (const char* p = std::strchr(message, '\n'); p; p = std::strchr(p + 1, '\n')) {
    if (p[1] == '\n') return static_cast<uint32_t>(p - message) + 2;
    if (p[1] == '\r' && p[2] == '\n') return static_cast<uint32_t>(p - message) + 3;
  }
  return 0;
}

IcapOffset IcapBodyOffset(const char* message, uint32_t* offset) {
  char value[kEncapsulatedSize];
  HttpGetHeader(message, "Encapsulated:", value, sizeof value);
  const char* body = StrIStr(value, "-body=");
  if (!body) return IcapOffset::kNone;
  const char* p = body + 6;
  while (*p == ' ') ++p;
  if (*p < '1' || *p > '9') return IcapOffset::kNone;
  uint64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > kProxyHeaderMax) return IcapOffset::kBad;
  }
  if (offset) *offset = static_cast<uint32_t>(n);
  return IcapOffset::kSet;
}

uint32_t HttpMessageHeaderLength(const char* message) {
  const uint32_t end = HeaderBlockEnd(message);
  if (end == 0 || !IsIcapMessage(message)) return end;
  uint32_t offset = 0;
  switch (IcapBodyOffset(message, &offset)) {
    case IcapOffset::kNone:
      return end;
    case IcapOffset::kBad:
      return 0;
    case IcapOffset::kSet:
      break;
  }
  const uint32_t total = end + offset;
  // The encapsulated header must have arrived whole (no NUL before the sum).
  if (std::memchr(message + end, '\0', offset) != nullptr) return 0;
  return total;
}

void DeleteHeader(const char* name, char* message, uint32_t* length) {
  if (!name || !message || !length) return;
  const std::string_view wanted(name);
  uint32_t len = *length;
  uint32_t pos = NextLine(message, len, 0);  // the start line stays
  while (pos < len) {
    uint32_t at = pos;
    if (message[at] == '\r') ++at;
    if (at >= len || message[at] == '\n') break;  // the empty line: end of the header block
    if (!plat::StartsWithNoCase(std::string_view(message + at, len - at), wanted)) {
      pos = NextLine(message, len, pos);
      continue;
    }
    uint32_t end = NextLine(message, len, pos);
    while (end < len && IsBlank(message[end])) end = NextLine(message, len, end);
    std::memmove(message + pos, message + end, len - end);
    len -= end - pos;
    message[len] = '\0';
  }
  *length = len;
}

void InsertHeader(const char* line, char** message, uint32_t* length, uint32_t* capacity) {
  if (!line || !message || !*message || !length) return;
  const uint32_t line_length = static_cast<uint32_t>(strnlen(line, kProxyHeaderMax));
  const uint32_t len = *length;
  char* m = *message;
  uint32_t new_capacity = 0;
  if (capacity) {
    if (static_cast<uint64_t>(line_length) + len + kInsertSlack > *capacity)
      new_capacity = *capacity + line_length + kInsertGrowth;
  } else {
    new_capacity = len + line_length + kInsertGrowth;
  }
  if (new_capacity != 0) {
    char* grown = static_cast<char*>(GWmalloc(new_capacity));
    if (!grown) return;
    std::memcpy(grown, m, len + 1);
    GWfree(m);
    m = grown;
    *message = m;
    if (capacity) *capacity = new_capacity;
  }
  // The insertion point: the start of the first line that is empty or holds
  // only a CR.
  uint32_t at = len;
  for (uint32_t pos = 0; pos < len; pos = NextLine(m, len, pos)) {
    if (m[pos] == '\n' || (m[pos] == '\r' && pos + 1 < len && m[pos + 1] == '\n')) {
      at = pos;
      break;
    }
  }
  std::memmove(m + at + line_length + 2, m + at, len - at);
  std::memcpy(m + at, line, line_length);
  m[at + line_length] = '\r';
  m[at + line_length + 1] = '\n';
  *length = len + line_length + 2;
  m[*length] = '\0';
}

int ParseHostPort(const char* text, char* host, uint16_t* port, char* user, char* password) {
  if (user) user[0] = '\0';
  if (password) password[0] = '\0';
  if (!text || !host) return 1;
  if (host != text) {
    const size_t n = strnlen(text, kProxyHostSize - 1);
    std::memmove(host, text, n);
    host[n] = '\0';
  }
  if (char* at = std::strchr(host, '@')) {
    *at = '\0';
    char* colon = std::strchr(host, ':');
    if (colon) *colon = '\0';
    if (user) {
      const size_t n = strnlen(host, kProxyUserSize - 1);
      std::memcpy(user, host, n);
      user[n] = '\0';
    }
    if (password && colon) {
      const size_t n = strnlen(colon + 1, kProxyPasswordSize - 1);
      std::memcpy(password, colon + 1, n);
      password[n] = '\0';
    }
    std::memmove(host, at + 1, std::strlen(at + 1) + 1);
  }
  char* colon = std::strchr(host, ':');
  if (!colon) return 1;
  *colon = '\0';
  uint32_t value = 0;
  for (const char* p = colon + 1; *p; ++p) {
    if (*p < '0' || *p > '9' || (value = value * 10 + static_cast<uint32_t>(*p - '0')) > 65535) {
      if (port) *port = 0;
      return 0;
    }
  }
  if (port) *port = static_cast<uint16_t>(value);
  return 1;
}
