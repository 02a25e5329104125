// Proxy authentication, stage 2 of every HTTP proxy request: decides whether
// the request needs credentials (User-Agent lists, RequirePasswordHTTP),
// passes trusted client addresses of USERS.TXT, checks Basic or, with
// DigestAuthentication on, Digest credentials (RFC 2617 with qop) against the
// user accounts, and answers a refused request with 407 and a challenge.
// Called by connection threads; takes no lock of its own (the accounts lock,
// the User-Agent list lock and the nonce locks are taken by the calls made,
// one at a time). Credentials are never written to a log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/proxy/proxy_request.h"

// Characters of the Proxy-Authorization value looked at.
inline constexpr size_t kProxyAuthorizationMax = 4095;
// Characters of a Digest parameter kept: "uri", the nonce count text "nc"
// and every other parameter.
inline constexpr size_t kDigestUriMax = 1023;
inline constexpr size_t kDigestParamMax = 99;
// Characters of each text hashed for a Digest response at most.
inline constexpr size_t kDigestHashTextMax = 2047;
// Output bytes of MD5Hex (32 hex digits and a NUL).
inline constexpr size_t kMD5HexSize = 33;

inline constexpr const char* kProxyAuthText =
    "A valid username and password is required to authenticate to this proxy server.";

// Writes the MD5 digest of the NUL-terminated text as 32 lower-case hex digits
// and a NUL to output.
void MD5Hex(const char* text, char output[kMD5HexSize]);

// Finds the parameter name (any case) in a Digest header value: only where it
// starts the value or follows a character of value 32 or less or a ',', is
// followed (after blanks) by '=', and lies outside the quoted value of another
// parameter. The value after the '=' and blanks is either quoted (' or ", up
// to the same mark or the end) or runs to the first character of value 32 or
// less or ','. Copies at most size - 1 characters and a NUL -> 1 when found
// (also for an empty value); 0 and "" otherwise.
int DigestGetParam(const char* value, const char* name, char* output, size_t size);

// The parameters of a Digest Proxy-Authorization value, each "" when absent.
struct DigestParams {
  std::string username, realm, nonce, qop, cnonce, response, opaque, uri, nc;
  uint32_t count = 0;  // leading hex digits of nc (saturating); 0 when none
};
DigestParams DigestReadParams(const char* value);

// 1 when the Digest "uri" parameter names the request target: the same text,
// or, for an absolute target (scheme://authority/path), its path and query
// ("/" when it has no path); else 0.
int DigestUriNamesTarget(std::string_view uri, std::string_view target);

// The authority of a request target: for an absolute target
// (scheme://authority/path) the text between "://" and the next "/", "?" or
// "#"; for any other target without a leading "/" (CONNECT's host:port) the
// whole target; else "". A Digest answer whose uri is the path of an absolute
// target counts only for the authority its nonce was issued for.
std::string_view DigestTargetAuthority(std::string_view target);

// Outcome of the credential check of one request.
struct ProxyAuthResult {
  int pass = 0;      // 1 when the credentials are accepted
  int stale = 0;     // 1 when a Digest answer verified but its nonce or count is no longer good
  std::string user;  // the user name of accepted credentials
};

// Checks the Proxy-Authorization value (null or "" = none) of a request with
// the given method, body and request target: Basic when digest is 0, else
// Digest, whose "uri" must name the target: the target itself, or the path of
// an absolute target when the nonce belongs to that target's authority (an
// answer that verifies for a nonce of another authority is stale). A pass
// commits the Digest nonce count. A Digest answer fails alike for an unknown user and a wrong
// password; stale is set only when the answer verifies.
ProxyAuthResult ProxyAuthCheckCredentials(const char* authorization, const char* method, const char* body,
                                          size_t body_length, uint32_t digest, const char* target);

// The whole 407 answer for the realm "connect@<local_address>": a Basic
// challenge when digest is 0, else a Digest challenge with a fresh nonce
// (remembered in the nonce list, bound to authority: that of the challenged
// request's target) and, when stale, ", stale=\"true\"".
std::string ProxyAuthChallenge(const char* local_address, uint32_t digest, int stale,
                               std::string_view authority = {});

// What stage 2 reads of a request and its connection, and what it sets.
struct ProxyAuthRequest {
  int sock = -1;                    // client socket: realm address, 407 answer
  const char* client_address = "";  // the client's dotted address
  WSPSession* session = nullptr;    // the client's session (may be null): names the user on a pass
  const char* request = nullptr;    // request text: header block, body, NUL
  size_t length = 0;                // bytes of request
  const char* method = "";          // first token of the request line
  const char* target = "";          // second token of the request line (the URL as sent)
  const char* user_agent = "";      // User-Agent value, "" when none
  uint32_t status = 0;              // set to 407 on a refusal
  int stale = 0;                    // set when a Digest answer failed on its nonce
};

// Stage 2 -> 1 pass, 0 refused. Credentials are needed when CheckUserAgent
// refuses the User-Agent or RequirePasswordHTTP is on. Without
// Proxy-Authorization only a trusted address passes; with it, the scheme that
// DigestAuthentication selects is checked. A pass stores the user name in the
// session; a refusal sends the 407 (written to the debug log, counted as bytes
// out) and sets status 407; the caller then ends the connection.
int ProxyAuthenticateRequest(ProxyAuthRequest& request);

// Stage 2 of the connection thread: ProxyAuthenticateRequest for the request
// and its connection. A refusal also sets the request's status and stale mark
// and clears both keep-alive flags, so the connection ends after the 407.
int ProxyAuthenticate(HttpProxyConnection& conn, HttpProxyRequest& request);
