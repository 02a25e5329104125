// CONNECT tunnels. Not built yet: a CONNECT request is refused with the
// proxy's 400 for its target, and the connection ends.
#pragma once
#include "gateway/proxy/proxy_request.h"

// Serves a CONNECT request that passed the refusal checks; the client
// connection always ends with it. Placeholder: 400 and close.
void ProxyTunnel(HttpProxyConnection& conn, HttpProxyRequest& request);
