// Cookie store: the cookies that content servers set for a client, kept in
// its WSPSession and sent back on its later requests. Called by WSP method
// workers, each a holder of the session. Not built yet: nothing is stored
// and no Cookie header is built.
#pragma once
#include <cstddef>

struct WSPSession;

// Stores the cookies of one Set-Cookie value (the text after the colon) that
// a response to the request host and path set. Placeholder: nothing.
void WSPParseSetCookie(WSPSession* session, const char* value, const char* host, const char* path);

// Appends to the NUL-terminated text in out (size bytes) a line
// "Cookie: ...\r\n" with the session's cookies for host and path, or nothing
// when none matches. Placeholder: nothing.
void WSPBuildCookieHeader(WSPSession* session, const char* host, const char* path, char* out, size_t size);
