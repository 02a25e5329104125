// What the proxy writes about a request to its logs: request and response
// texts for the debug log without the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie headers (secret_headers.h; in
// ICAP messages also in the encapsulated HTTP header), and URLs without
// their user information (for every log). Pure functions; any thread; no locks but the debug log's
// own.
#pragma once
#include <cstddef>
#include <string>

// Longest part of a message that goes to the debug log.
inline constexpr size_t kDebugMessageMax = 65536;

// The first kDebugMessageMax bytes of text (length bytes, or up to its NUL)
// with the value of every Authorization, Proxy-Authorization, Cookie and
// Set-Cookie header line (continuation lines included) of its header block
// left out. An ICAP
// message (first or third token of the start line "ICAP/...") is written as
// IcapTextForLog writes it.
std::string RequestTextForLog(const char* text, size_t length);

// The same for an ICAP request or answer: the ICAP header block and the
// encapsulated HTTP header block behind it, each without the values of its
// Authorization, Proxy-Authorization and Cookie lines.
std::string IcapTextForLog(const char* text, size_t length);

// The same for a response relayed from a server (its header block, then
// whatever follows unchanged).
std::string ResponseTextForLog(const char* text, size_t length);

// With Debug on, writes RequestTextForLog of text to the debug log.
void DebugLogRequest(const char* text, size_t length);

// url without the user information of its authority:
// "http://user:pw@host/x" -> "http://host/x", "user@host:443" -> "host:443".
std::string UrlWithoutUserInfo(const char* url);
