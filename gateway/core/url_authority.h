// The one reader of the authority of an absolute URL ("user:password@host:port"
// after "scheme://") and of a CONNECT target ("host:port"), used wherever the
// gateway decides on a host and then hands the request on: what it checked is
// what it sends, rebuilt from these parts. The authority ends at the first '/',
// '?' or '#'; the userinfo ends at the last '@' before that. Pure functions on
// the caller's text: any thread, no locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/core/http_util.h"

// The parts of one authority. Sizes follow ParseHostPortPath's outputs: a host
// longer than kHostSize - 1 characters is refused, user and password are cut
// at kUserSize - 1 and kPasswordSize - 1 characters.
struct UrlAuthority {
  bool has_userinfo = false;  // an '@' stood in the authority
  std::string userinfo;       // the text before the last '@', as written
  std::string user;           // userinfo before its first ':'
  std::string password;       // userinfo after that ':'
  std::string host;           // one trailing dot dropped; an IPv6 literal keeps its brackets
  uint16_t port = 0;          // 0 when none is written ("host" or "host:")
  size_t end = 0;             // length of the authority in the text read
};

// Reads the authority at the start of text (a URL after its "scheme://"),
// ending at the first '/', '?', '#' or the end of text. -> 1 with *out filled,
// or 0 (a request to refuse with 400) when the host is empty, longer than
// kHostSize - 1, holds anything but letters, digits, '-', '.' and '_' (after
// one trailing dot is dropped: another dot there refuses it too) and is not a
// bracketed IPv6 literal, or when the port holds anything but digits or is
// not 1 to 65,535.
int ReadUrlAuthority(std::string_view text, UrlAuthority* out);

// Reads a CONNECT target: the whole of text is "host" or "host:port" under the
// rules of ReadUrlAuthority, with no userinfo, path, query or fragment.
// -> 1 with *out filled (end is text's length), or 0 to refuse with 400.
int ReadConnectTarget(std::string_view text, UrlAuthority* out);

// The authority as the gateway sends it on: with_userinfo and an '@' read, the
// userinfo (each '@' in it written "%40" and each '\' "%5C", so that no
// reader ends the userinfo or the authority inside it) and '@'; then the host
// and, when the port is not 0, ':' and the port in decimal.
std::string UrlAuthorityText(const UrlAuthority& authority, bool with_userinfo);
