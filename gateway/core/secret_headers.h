// HTTP header lines whose values the debug log never shows: the credentials
// of Authorization and Proxy-Authorization and the session secrets of Cookie
// and Set-Cookie. Shared by every writer of HTTP text to the debug log (the
// WAP side's outgoing requests, the HTTP proxy and the ICAP server), so the
// list is kept in one place. Pure function; any thread.
#pragma once
#include <string_view>

// The canonical name with its colon ("Cookie:") when line begins with one of
// those headers (name in any case, directly followed by the colon); null
// otherwise.
const char* SecretHeaderName(std::string_view line);
