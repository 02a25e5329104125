// Proxy authentication (placeholder until it is built: every request passes).
#include "gateway/proxy/proxy_auth.h"

int ProxyAuthenticate(HttpProxyConnection&, HttpProxyRequest&) { return 1; }
