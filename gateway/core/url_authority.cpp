// Authority reader of absolute URLs and CONNECT targets. Called on the proxy's
// connection threads and the WAP side's workers; no shared state, no locks.
// Every read stays inside the caller's string_view.
#include "gateway/core/url_authority.h"

namespace {

constexpr uint32_t kPortMax = 65535;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool IsIPv6LiteralChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Digits only, 1 to 65,535; an empty text is no port (0).
bool ReadPort(std::string_view text, uint16_t* port) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // The limit is checked after each digit, so "65536" is refused at its last digit and value
    // never exceeds 65,535 * 10 + 9.
    if (value > kPortMax) return false;
  }
  // "0" and "00" are refused, while an empty text yields port 0.
  if (!text.empty() && value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// "host", "host:port", "[literal]" or "[literal]:port" -> host and port.
bool ReadHostPort(std::string_view text, std::string* host, uint16_t* port) {
  std::string_view name;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // close == 1 is the empty literal "[]".
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : text.substr(1, close - 1))
      if (!IsIPv6LiteralChar(c)) return false;
    name = text.substr(0, close + 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      // Anything after ']' other than ":port" is refused, for example "[::1]x".
      if (after[0] != ':') return false;
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    // The first ':' splits the text, so "a:b:c" gives port text "b:c", which ReadPort refuses.
    // Without any ':', the name is the whole text.
    name = text.substr(0, colon);
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
    // One trailing dot names the same host; a second would read as yet
    // another name to some resolvers.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // For example, "example.com." reads as "example.com", while "example.com..", "." and ":80" are
    // refused.
    if (name.empty() || name.back() == '.') return false;
    for (char c : name)
      if (!IsHostChar(c)) return false;
  }
  // This length check also applies to a bracketed literal, brackets included.
  if (name.size() > kHostSize - 1) return false;
  if (!ReadPort(port_text, port)) return false;
  host->assign(name);
  return true;
}

}  // namespace

int ReadUrlAuthority(std::string_view text, UrlAuthority* out) {
  if (!out) return 0;
  *out = UrlAuthority{};
  // With no '/', '?' or '#', end is npos and the authority is the whole text.
  const size_t end = text.find_first_of("/?#");
  const std::string_view authority = text.substr(0, end);
  std::string_view hostport = authority;
  // The last '@' ends the userinfo: "a@b@host" gives userinfo "a@b" and host "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out->has_userinfo = true;
    const std::string_view userinfo = authority.substr(0, at);
    out->userinfo.assign(userinfo);
    const size_t colon = userinfo.find(':');
    // With no ':', substr(0, npos) makes the whole userinfo the user.
    out->user.assign(userinfo.substr(0, colon).substr(0, kUserSize - 1));
    if (colon != std::string_view::npos) out->password.assign(userinfo.substr(colon + 1).substr(0, kPasswordSize - 1));
    hostport = authority.substr(at + 1);
  }
  if (!ReadHostPort(hostport, &out->host, &out->port)) {
    *out = UrlAuthority{};
    // *out was reset just above, so a refused authority never leaves partly filled parts.
    return 0;
  }
  // The authority starts at offset 0, so its size is also the offset just past it in text.
  out->end = authority.size();
  return 1;
}

int ReadConnectTarget(std::string_view text, UrlAuthority* out) {
  if (!out) return 0;
  *out = UrlAuthority{};
  // '@', '/', '?' and '#' are refused before parsing, so "host:80/x" and "u@host" both fail.
  if (text.find_first_of("@/?#") != std::string_view::npos || !ReadHostPort(text, &out->host, &out->port)) {
    *out = UrlAuthority{};
    return 0;
  }
  out->end = text.size();
  return 1;
}

std::string UrlAuthorityText(const UrlAuthority& authority, bool with_userinfo) {
  std::string text;
  if (with_userinfo && authority.has_userinfo) {
    for (char c : authority.userinfo) {
      // For example, userinfo "a@b:p" with host "h" is written "a%40b:p@h".
      if (c == '@') {
        text += "%40";
      } else if (c == '\\') {
        text += "%5C";
      } else {
        text += c;
      }
    }
    text += '@';
  }
  text += authority.host;
  // A port read as 0 (none written, or "host:") is left out, so "host:" is sent as "host".
  if (authority.port != 0) text += ':' + std::to_string(authority.port);
  return text;
}
