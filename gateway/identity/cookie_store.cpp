// Cookie store (placeholder until it is built: no cookie is kept).
#include "gateway/identity/cookie_store.h"

void WSPParseSetCookie(WSPSession*, const char*, const char*, const char*) {}

void WSPBuildCookieHeader(WSPSession*, const char*, const char*, char*, size_t) {}
