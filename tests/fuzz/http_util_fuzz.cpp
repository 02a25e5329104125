// Fuzz target for the HTTP text readers, which see bytes from clients and
// servers: HttpHeaderLength, HttpContentLength, HttpGetHeader, HttpStatusCode,
// ParseHttpDate, ParseHostPortPath, the authority reader (ReadUrlAuthority,
// ReadConnectTarget: what it reads, sent on and read again, names the same
// host and port), and the numeric host reader
// plat::ParseNumericIPv4 against the system's inet_aton (and plat::ParseUrlIPv4
// against it where no blank follows the number). The first input byte picks a header
// name length and an output size; outputs are heap blocks of exactly their
// stated size and the status reader gets a copy without a NUL, so that any
// access past a bound hits the address sanitizer. Results are checked against
// their contracts. Single-threaded, no shared state.
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/core/http_util.h"
#include "gateway/core/url_authority.h"
#include "platform/ipv4.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A host as the authority reader gives it: letters, digits, '-', '.', '_'
// and no trailing dot, or a bracketed literal; never empty or too long.
void CheckHost(const std::string& host) {
  Check(!host.empty() && host.size() < kHostSize);
  if (host[0] == '[') {
    Check(host.back() == ']' && host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1);
    return;
  }
  Check(host.back() != '.');
  for (char c : host) Check(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_');
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Output text of a fixed-size block: NUL-terminated inside it.
size_t TextLength(const char* block, size_t size) {
  const size_t n = strnlen(block, size);
  Check(n < size);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t choice = size > 0 ? data[0] : 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();
  const size_t length = std::strlen(text);

  // Header block.
  const size_t head = HttpHeaderLength(text);
  Check(head <= length);
  if (head > 0) Check(text[head - 1] == '\n' && (text[head - 2] == '\n' || text[head - 2] == '\r'));

  // Content-Length: 0 for an incomplete block.
  const uint32_t content_length = HttpContentLength(text);
  if (head == 0) Check(content_length == 0);

  // A header value: the name is the first bytes of the message itself, so
  // that it matches often; output sizes 1 to 64.
  const std::string name = input.substr(0, std::min<size_t>(choice % 12, length));
  const size_t out_size = choice % 64 + 1;
  auto value = std::make_unique<char[]>(out_size);
  HttpGetHeader(text, name.c_str(), value.get(), out_size);
  const size_t value_length = TextLength(value.get(), out_size);
  for (size_t i = 0; i < value_length; ++i) Check(static_cast<unsigned char>(value[i]) >= 32);
  if (head == 0) Check(value_length == 0);
  auto cl = std::make_unique<char[]>(32);
  HttpGetHeader(text, "Content-Length:", cl.get(), 32);
  TextLength(cl.get(), 32);

  // Status line over the raw bytes without a NUL.
  auto raw = std::make_unique<char[]>(size ? size : 1);
  if (size) std::memcpy(raw.get(), data, size);
  HttpStatusCode(raw.get(), raw.get() + size);

  // Dates: always a real calendar date from 2 Feb 1980 on.
  HttpDateTime t;
  ParseHttpDate(text, &t);
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  Check(t.year >= 1980 && t.year <= 30827 && t.month >= 1 && t.month <= 12 && t.day >= 1);
  Check(t.day <= kDays[t.month - 1] + (t.month == 2 && IsLeap(t.year) ? 1 : 0));
  Check(t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60);

  // Host, port, user, password, path.
  auto host = std::make_unique<char[]>(kHostSize);
  auto user = std::make_unique<char[]>(kUserSize);
  auto password = std::make_unique<char[]>(kPasswordSize);
  uint16_t port = 7;
  const char* path = ParseHostPortPath(text, host.get(), &port, user.get(), password.get());
  const size_t host_length = TextLength(host.get(), kHostSize);
  TextLength(user.get(), kUserSize);
  TextLength(password.get(), kPasswordSize);
  Check(std::memchr(host.get(), '/', host_length) == nullptr && std::memchr(host.get(), ':', host_length) == nullptr);
  if (path >= text && path < text + length)
    Check(*path == '/' && std::memchr(text, '/', static_cast<size_t>(path - text)) == nullptr);
  else
    Check(std::strcmp(path, "/") == 0 && std::strchr(text, '/') == nullptr);

  // Authority of a URL after "scheme://", and a CONNECT target, over every
  // byte of the input (NULs included).
  const std::string_view whole(input);
  UrlAuthority authority;
  if (ReadUrlAuthority(whole, &authority)) {
    CheckHost(authority.host);
    Check(authority.end <= whole.size() && whole.substr(0, authority.end).find_first_of("/?#") == std::string::npos);
    Check(authority.end == whole.size() ||
          std::string_view("/?#").find(whole[authority.end]) != std::string_view::npos);
    Check(authority.user.size() < kUserSize && authority.password.size() < kPasswordSize);
    const std::string sent = UrlAuthorityText(authority, true);
    UrlAuthority again;
    Check(ReadUrlAuthority(sent, &again) == 1 && again.end == sent.size());
    Check(again.host == authority.host && again.port == authority.port);
    Check(again.has_userinfo == authority.has_userinfo);
  } else {
    Check(authority.host.empty() && authority.port == 0);
  }
  UrlAuthority target;
  if (ReadConnectTarget(whole, &target)) {
    CheckHost(target.host);
    Check(whole.find_first_of("@/?#") == std::string::npos && !target.has_userinfo);
    UrlAuthority again;
    Check(ReadConnectTarget(UrlAuthorityText(target, false), &again) == 1);
    Check(again.host == target.host && again.port == target.port);
  }

  // Numeric host forms: read exactly as the system's resolver reads them
  // (inet_aton), blanks after the number included.
  in_addr numeric{};
  const bool is_numeric = plat::ParseNumericIPv4(std::string_view(text, length), &numeric);
  in_addr system{};
  const bool system_numeric = inet_aton(text, &system) != 0;
  Check(is_numeric == system_numeric);
  if (is_numeric) Check(numeric.s_addr == system.s_addr);
  // A URL reader takes every such number without a blank after it for the
  // same address.
  in_addr url{};
  const std::string_view whole_text(text, length);
  if (is_numeric && whole_text.find_first_of(" \t\n\v\f\r") == std::string_view::npos) {
    Check(plat::ParseUrlIPv4(whole_text, &url));
    Check(url.s_addr == numeric.s_addr);
  }
  return 0;
}
