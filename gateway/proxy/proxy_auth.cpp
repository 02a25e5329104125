// Proxy authentication: the Basic and Digest checks and the 407 answers.
// Runs on connection threads with no lock of its own; the calls into the user
// accounts and the nonce list take their locks one at a time. No credential,
// password or hash input is ever logged.
#include "gateway/proxy/proxy_auth.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

#include "gateway/core/base64.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/md5.h"
#include "gateway/core/network_util.h"
#include "gateway/core/stats.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/user_accounts.h"
#include "gateway/proxy/digest_nonce.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/socket_util.h"
#include "gateway/proxy/user_agent_match.h"
#include "platform/ascii_case.h"

namespace {

// Output bytes of the stored password looked up for a Digest check.
constexpr size_t kPasswordSize = kDigestHashTextMax + 1;

// Any control character, a blank or a comma ends a token. A name then matches only at the start of
// a word: looking for "nonce" skips the "nonce" inside "cnonce".
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32 || c == ','; }

// The buffer holds max_chars plus the NUL, so the value is cut to max_chars. The resize drops the
// bytes after the NUL.
std::string Param(const char* value, const char* name, size_t max_chars) {
  std::string out(max_chars + 1, '\0');
  DigestGetParam(value, name, out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

// MD5Hex of a text cut to kDigestHashTextMax characters.
std::string HashText(std::string text) {
  if (text.size() > kDigestHashTextMax) text.resize(kDigestHashTextMax);
  char hex[kMD5HexSize];
  MD5Hex(text.c_str(), hex);
  return hex;
}

// Equal but for case, in time that depends only on the lengths.
bool SameHexNoCase(std::string_view a, std::string_view b) {
  // The loop ORs the XOR of every lowered byte pair and never stops early, so the work is the same
  // wherever the texts differ.
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    diff |= lower(a[i]) ^ lower(b[i]);
  }
  return diff == 0;
}

ProxyAuthResult CheckBasic(std::string_view value) {
  ProxyAuthResult result;
  // Drops "basic", which ProxyAuthCheckCredentials has already matched in any case.
  value.remove_prefix(5);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const std::string decoded = Base64DecodeText(value);
  const size_t colon = decoded.find(':');
  // A NUL can be in no line of USERS.TXT: such credentials never match.
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return result;
  // The split is at the first colon, so the password may hold colons: "ann:a:b" gives user "ann"
  // and password "a:b".
  const std::string user = decoded.substr(0, colon);
  const std::string password = decoded.substr(colon + 1);
  if (CheckUserAccount(user.c_str(), password.c_str())) {
    result.pass = 1;
    result.user = user;
  }
  return result;
}

ProxyAuthResult CheckDigest(const char* value, const char* method, const char* target, const char* body,
                            size_t body_length) {
  ProxyAuthResult result;
  const DigestParams p = DigestReadParams(value);
  // Without a username the check fails at once, and no nonce is used up.
  if (p.username.empty()) return result;
  // A response made for one request target is no credential for another.
  if (!DigestUriNamesTarget(p.uri, target ? target : "")) return result;
  // An unknown user is answered like a wrong password, after the same work.
  std::string password(kPasswordSize, '\0');
  const bool known = GetUserAccountPassword(p.username.c_str(), password.data(), password.size()) != 0;
  // An unknown user hashes with an empty password, so the hash chain below runs either way.
  password.resize(known ? std::strlen(password.c_str()) : 0);
  const std::string ha1 = HashText(p.username + ":" + p.realm + ":" + password);
  std::string a2 = std::string(method ? method : "") + ":" + p.uri;
  // With qop "auth-int", A2 becomes method:uri:MD5(body) in lowercase hex; an absent body hashes
  // as empty.
  if (plat::EqualsNoCase(p.qop, "auth-int")) {
    char body_hash[kMD5HexSize];
    unsigned char digest[MD5DigestSize];
    MD5Digest(body, body ? body_length : 0, digest);
    for (size_t i = 0; i < MD5DigestSize; ++i) std::snprintf(body_hash + 2 * i, 3, "%02x", digest[i]);
    a2 += std::string(":") + body_hash;
  }
  const std::string ha2 = HashText(a2);
  // The expected response is MD5(HA1:nonce:nc:cnonce:qop:HA2), built with every field as the
  // client sent it.
  const std::string expected =
      HashText(ha1 + ":" + p.nonce + ":" + p.nc + ":" + p.cnonce + ":" + p.qop + ":" + ha2);
  // Checking known after the comparison gives an unknown user and a wrong password the same failed
  // result.
  if (!SameHexNoCase(expected, p.response) || !known) return result;
  // Only a client that knows the password learns that its nonce (or count)
  // is no longer good: stale then asks it to retry with the fresh nonce.
  // A uri that is the path of an absolute target leaves its authority
  // implicit: the nonce must belong to the target's authority.
  const std::string_view target_text = target ? target : "";
  const std::string_view authority = DigestTargetAuthority(target_text);
  const bool path_form = p.uri != target_text;
  // A failed commit sets stale while pass stays 0, so the caller's challenge carries stale="true".
  if (!DigestNonceCommit(p.nonce.c_str(), p.opaque.c_str(), p.count, path_form ? &authority : nullptr)) {
    result.stale = 1;
    return result;
  }
  result.pass = 1;
  result.user = p.username;
  return result;
}

}  // namespace

int DigestUriNamesTarget(std::string_view uri, std::string_view target) {
  if (uri.empty() || target.empty()) return 0;
  if (uri == target) return 1;
  // An absolute target may be named by its path and query alone.
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.find('/') < scheme) return 0;
  const size_t path = target.find('/', scheme + 3);
  const std::string_view origin_form = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  return uri == origin_form ? 1 : 0;
}

std::string_view DigestTargetAuthority(std::string_view target) {
  const size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    const std::string_view rest = target.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
  }
  if (target.empty() || target.front() == '/') return {};
  return target;
}

// A null text hashes as empty. Each snprintf writes two hex digits and a NUL, and the last NUL
// ends the output.
void MD5Hex(const char* text, char output[kMD5HexSize]) {
  unsigned char digest[MD5DigestSize];
  MD5Digest(text, text ? std::strlen(text) : 0, digest);
  for (size_t i = 0; i < MD5DigestSize; ++i) std::snprintf(output + 2 * i, 3, "%02x", digest[i]);
}

// Returns 1 with output filled (cut to size - 1) when the name is found with an '='; otherwise 0
// with output emptied.
int DigestGetParam(const char* value, const char* name, char* output, size_t size) {
  if (output && size > 0) output[0] = '\0';
  if (!value || !name || !*name) return 0;
  const std::string_view text(value);
  const std::string_view key(name);
  size_t pos = 0;
  while (pos < text.size()) {
    // A quoted parameter value holds no parameter names: step over it whole.
    if (text[pos] == '"' || text[pos] == '\'') {
      size_t back = pos;
      while (back > 0 && text[back - 1] == ' ') --back;
      // A quote starts a value only after '=' and blanks. Anywhere else it is an ordinary
      // character.
      if (back > 0 && text[back - 1] == '=') {
        const size_t close = text.find(text[pos], pos + 1);
        // An unclosed quoted value swallows the rest, so no later name is found.
        pos = close == std::string_view::npos ? text.size() : close + 1;
        continue;
      }
    }
    // The name matches in any case, only at the start or after a separator.
    if (!plat::StartsWithNoCase(text.substr(pos), key) || (pos > 0 && !IsSeparator(text[pos - 1]))) {
      ++pos;
      continue;
    }
    size_t at = pos + key.size();
    while (at < text.size() && text[at] == ' ') ++at;
    // A name followed by something other than '=' is no match: looking for "qop" in "qopx=1" moves
    // on.
    if (at >= text.size() || text[at] != '=') {
      pos = at;
      continue;
    }
    ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    size_t start = at, end;
    // A quoted value runs to the next quote of the same kind, or to the end; an unquoted one runs
    // to the next separator.
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      start = at + 1;
      end = text.find(text[at], start);
      if (end == std::string_view::npos) end = text.size();
    } else {
      end = start;
      while (end < text.size() && !IsSeparator(text[end])) ++end;
    }
    if (output && size > 0) {
      const size_t n = std::min(end - start, size - 1);
      std::memcpy(output, text.data() + start, n);
      output[n] = '\0';
    }
    return 1;
  }
  return 0;
}

DigestParams DigestReadParams(const char* value) {
  DigestParams p;
  p.username = Param(value, "username", kDigestParamMax);
  p.realm = Param(value, "realm", kDigestParamMax);
  p.nonce = Param(value, "nonce", kDigestParamMax);
  p.qop = Param(value, "qop", kDigestParamMax);
  p.cnonce = Param(value, "cnonce", kDigestParamMax);
  p.response = Param(value, "response", kDigestParamMax);
  p.opaque = Param(value, "opaque", kDigestParamMax);
  // The uri may be longer than the other parameters, up to kDigestUriMax.
  p.uri = Param(value, "uri", kDigestUriMax);
  p.nc = Param(value, "nc", kDigestParamMax);
  // nc is read as hex up to its first non-hex character, saturating at 0xFFFFFFFF. "00000001"
  // gives 1; "zz" gives 0.
  uint64_t count = 0;
  for (char c : p.nc) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) break;
    count = count * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (count > 0xFFFFFFFFu) count = 0xFFFFFFFFu;
  }
  p.count = static_cast<uint32_t>(count);
  return p;
}

ProxyAuthResult ProxyAuthCheckCredentials(const char* authorization, const char* method, const char* body,
                                          size_t body_length, uint32_t digest, const char* target) {
  std::string_view value = authorization ? std::string_view(authorization) : std::string_view();
  if (value.size() > kProxyAuthorizationMax) value = value.substr(0, kProxyAuthorizationMax);
  if (digest) {
    // The scheme must match the configured mode. A Basic header under Digest fails with the
    // default result, so it is never stale.
    if (!plat::StartsWithNoCase(value, "digest")) return {};
    // The copy gives CheckDigest a NUL where the cut view ends.
    const std::string cut(value);
    return CheckDigest(cut.c_str(), method, target, body, body_length);
  }
  if (!plat::StartsWithNoCase(value, "basic")) return {};
  return CheckBasic(value);
}

std::string ProxyAuthChallenge(const char* local_address, uint32_t digest, int stale, std::string_view authority) {
  const char* address = local_address ? local_address : "";
  const size_t text_length = std::strlen(kProxyAuthText);
  char answer[1024];
  if (!digest) {
    std::snprintf(answer, sizeof answer,
                  "HTTP/1.1 407 Proxy Authentication Required\r\n%sContent-type: text/plain\r\n"
                  "Proxy-Authenticate: Basic realm=\"connect@%s\"\r\nContent-length: %u\r\n\r\n%s",
                  "Connection: close\r\n", address, static_cast<unsigned>(text_length), kProxyAuthText);
    // The Basic challenge has no nonce; its realm is "connect@" and the local address.
    return answer;
  }
  char nonce[kDigestNonceLength + 1];
  char opaque[kDigestOpaqueLength + 1];
  DigestNewNonce(nonce, opaque);
  // The nonce is registered with the target's authority before the challenge goes out, so a later
  // DigestNonceCommit can tie it to that authority.
  DigestNonceAdd(nonce, opaque, authority);
  std::snprintf(answer, sizeof answer,
                "HTTP/1.1 407 Proxy Authentication Required\r\n%sContent-type: text/plain\r\n"
                "Proxy-Authenticate: Digest realm=\"connect@%s\", qop=\"auth,auth-int\", nonce=\"%s\", "
                "opaque=\"%s\"%s\r\nContent-length: %u\r\n\r\n%s",
                "Connection: close\r\n", address, nonce, opaque, stale ? ", stale=\"true\"" : "",
                static_cast<unsigned>(text_length), kProxyAuthText);
  return answer;
}

int ProxyAuthenticateRequest(ProxyAuthRequest& r) {
  // A matching user agent passes without credentials unless the HTTP password requirement is on.
  if (CheckUserAgent(r.user_agent) && !GetRequirePasswordHTTP()) return 1;

  // The buffer caps the header value at kProxyAuthorizationMax characters; the resize trims it at
  // the NUL.
  std::string authorization(kProxyAuthorizationMax + 1, '\0');
  HttpGetHeader(r.request, "Proxy-Authorization:", authorization.data(), authorization.size());
  authorization.resize(std::strlen(authorization.c_str()));

  const uint32_t digest = ProxySettingsNow()->DigestAuthentication;
  ProxyAuthResult result;
  if (authorization.empty()) {
    // With no Proxy-Authorization header, only the client's address can pass; stale stays 0.
    result.pass = CheckUserAccountAddress(r.client_address);
  } else {
    const size_t head = r.request ? HttpHeaderLength(r.request) : 0;
    const char* body = r.request ? r.request + head : nullptr;
    // The body is whatever follows the header block within r.length. It matters only for auth-int.
    const size_t body_length = r.length > head ? r.length - head : 0;
    result = ProxyAuthCheckCredentials(authorization.c_str(), r.method, body, body_length, digest, r.target);
    // A passing check binds the session to the user it named.
    if (result.pass) WSPSetUserAccount(r.session, result.user.c_str());
  }
  if (result.pass) return 1;

  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  if (getsockname(r.sock, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET)
    local = sockaddr_in{};
  // Sixteen bytes hold the longest dotted IPv4 address and its NUL.
  char local_text[16];
  FormatIPAddress(&local, local_text, sizeof local_text);
  r.stale = result.stale;
  const std::string answer =
      ProxyAuthChallenge(local_text, digest, result.stale, DigestTargetAuthority(r.target ? r.target : ""));
  WriteDebugLog(answer.c_str());
  const int sent = SendString(r.sock, answer.c_str());
  if (sent > 0) StatsBytesOut(static_cast<uint32_t>(sent));
  // A return of 0 with status 407 tells the caller that the challenge has been sent and the
  // request must not go on.
  r.status = 407;
  return 0;
}

int ProxyAuthenticate(HttpProxyConnection& conn, HttpProxyRequest& request) {
  ProxyAuthRequest r;
  r.sock = conn.sock;
  r.client_address = conn.client_text.c_str();
  r.session = conn.session.get();
  r.request = request.buffer;
  r.length = request.length;
  r.method = request.method.c_str();
  r.target = request.url.c_str();
  r.user_agent = request.user_agent.c_str();
  // A passing request leaves the connection and the request untouched.
  if (ProxyAuthenticateRequest(r)) return 1;
  request.status = r.status;
  request.stale = static_cast<uint32_t>(r.stale);
  // A refused request ends keep-alive on both sides, in step with the "Connection: close" of the
  // challenge.
  conn.keep_alive = 0;
  request.server_keep_alive = 0;
  return 0;
}
