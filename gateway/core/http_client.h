// The gateway's own outbound HTTP client: RetrieveURL fetches a URL with GET
// over HTTP or HTTPS, following redirects and reusing one kept-alive
// connection that the caller holds. The response reader it uses
// (HttpResponseWait, SocketAlive) is in http_response_reader.h. Any thread;
// no shared state; the debug log takes LogLock.
#pragma once
#include <cstddef>
#include <string>

#include "gateway/core/http_response_reader.h"

struct SSLConnection;

// Size of the content type output of RetrieveURL, NUL included.
inline constexpr size_t kContentTypeSize = 100;
// Characters of a URL (scheme included) and of a redirect target, at most.
inline constexpr size_t kRetrieveUrlMax = 999;
// Characters of the user and of the password of a URL, at most each.
inline constexpr size_t kUrlUserMax = 251;
// Redirects are followed while the next depth stays below this.
inline constexpr int kRedirectDepthLimit = 10;

// Fetches url with GET ("http://" assumed without "://"; "http" and "https"
// only) -> 1 when a usable response came (status 2xx, or any other status with
// acceptErrors), else 0. The response (header block included, NUL-terminated)
// is left in *response, also after an error status or a redirect chain cut at
// the depth limit: the caller frees whatever it holds (GWfree). On 1,
// contentType (kContentTypeSize bytes, may be null) gets the Content-Type
// value, *headerLength and *bodyLength (may be null) the two parts' lengths.
// keptSocket (-1 = empty) and keptConnection, when given, carry a kept-alive
// connection in and out, and keptOrigin the RetrieveURLOrigin it was opened
// for: a kept connection is used only for a URL of that same origin (else it
// is closed and a new one opened; without keptOrigin its origin is unknown and
// it is never used), and one handed back sets keptOrigin. Without keptSocket
// the request asks the server to close. errorText (errorSize bytes, may be
// null) gets the reason of a 0. A redirect sent by a server that is not on
// this host is followed only to addresses that are not this host either
// (ConnectToServerElsewhere); redirects within this host, and from it to
// elsewhere, are followed.
int RetrieveURL(const char* url, char** response, char* contentType, size_t* headerLength, size_t* bodyLength,
                int depth, int acceptErrors, int* keptSocket, SSLConnection** keptConnection, char* errorText,
                size_t errorSize, std::string* keptOrigin = nullptr);

// The scheme, host (lower case) and port that url leads to, as
// "http://host:port" or "https://host:port" ("http://" assumed without
// "://"); "" for another scheme. Two URLs of the same origin may share a
// kept connection.
std::string RetrieveURLOrigin(const char* url);
