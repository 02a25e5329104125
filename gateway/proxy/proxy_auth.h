// Proxy authentication (Basic and Digest, User-Agent exemptions, trusted
// addresses). Not built yet: every request passes.
#pragma once
#include "gateway/proxy/proxy_request.h"

// 1 when the request may go on; 0 when it was refused and answered with 407
// (the connection then ends). Placeholder: 1.
int ProxyAuthenticate(HttpProxyConnection& conn, HttpProxyRequest& request);
