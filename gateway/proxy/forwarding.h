// Request forwarding: after authentication, ProxyForwardRequest takes a
// request through the MM1 throttle, the clean-up of proxy headers and the
// making of an absolute, rewritten URL, the target and the rebinding of a
// relaying instance's connection to a phone's session (X-WAP-Client-IP), the
// refusal of refused sessions, then (CONNECT aside) the loop, blocked-host and
// connect-only checks, the identity headers, the server connection (pooled or
// new, direct or through HTTPProxy; never back into this gateway's own
// listeners) and the response relay. Runs on the connection thread; each
// called part takes its own locks.
#pragma once
#include <cstdint>
#include <string>

#include "gateway/proxy/proxy_request.h"

// Ends with the answer sent or the response relayed: status, bytes and error
// text set, both keep-alive flags adjusted.
void ProxyForwardRequest(HttpProxyConnection& conn, HttpProxyRequest& request);

// The scheme and authority of url ("http://host:80"), at most kTargetMax
// characters, or the whole url when it has no "://".
std::string TargetOfUrl(const std::string& url);

// The URL token of the request line of request.buffer, whole.
std::string RequestLineUrl(const HttpProxyRequest& request);

// Puts url into the request line of request.buffer in place of the old one;
// a longer URL moves the request into a new block. -> false when that block
// cannot be had (the old URL stays).
bool ReplaceRequestLineUrl(HttpProxyRequest& request, const std::string& url);

// 1 when the client's dotted address occurs in the X-Forwarded-For value
// followed by its end or ','.
int ForwardedForLoops(const std::string& forwarded_for, const std::string& client);

// 1 when the connected socket's peer is this machine and one of the gateway's
// own open listeners.
int ConnectedToOwnListener(int sock);
