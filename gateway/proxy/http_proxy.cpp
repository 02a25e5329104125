// HTTP proxy and ICAP server (start and stop calls; nothing to start yet).
#include "gateway/proxy/http_proxy.h"

int InitHttpProxy() { return 1; }

int StopHttpProxy() { return 1; }

int HttpProxyDeleteLocks() { return 1; }

