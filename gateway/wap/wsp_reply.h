// WSP Reply of a method: checks the content server's response against what
// the phone accepts and can hold, stores its cookies for the phone, turns a
// redirect into a small WML deck, and builds the Reply PDU (WSP status,
// binary headers, body with WML compiled to WBXML and WMLScript to byte
// code), or the compiled error deck that shows the error text. Every request
// that gets here ends with one access-log line and one reply handed to the
// WTP result delivery, unless memory runs out.
//
// Runs on the request's WDP worker; the cookie store, the access log and the
// session take their own locks, none is held here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/wap/wsp_method.h"

// Characters of the Content-Type value read for the checks, of the value
// encoded into the reply, of a redirect's location and of one Set-Cookie value.
inline constexpr size_t kWSPCheckedTypeMax = 250;
inline constexpr size_t kWSPReplyTypeMax = 511;
inline constexpr size_t kWSPLocationMax = 1023;
inline constexpr size_t kWSPSetCookieMax = 8191;
// Set-Cookie headers of one response stored at most.
inline constexpr int kWSPSetCookiesMax = 100;
// The redirect deck's block, the error reply's block, and the http-equiv
// header lines of a deck, in bytes.
inline constexpr size_t kWSPRedirectBlock = 16384;
inline constexpr size_t kWSPErrorReplyBlock = 32768;
inline constexpr size_t kWSPHttpEquivSize = 1024;
// A location this long or longer gets no Ok action in the redirect card.
inline constexpr size_t kWSPRedirectOkMax = 400;
// A Get or Post body longer than this (or empty) gets a Content-Length header.
inline constexpr size_t kWSPContentLengthFrom = 8000;
// Response sizes without ResponseSizeLimits: 254 segments of at least this
// many bytes (connection-oriented), or one connectionless datagram.
inline constexpr uint32_t kWSPMinLimitSegment = 8192;
inline constexpr uint32_t kWSPMaxSegments = 254;
inline constexpr uint32_t kWSPConnectionLessLimit = 16384;

// The last stage of WSPProcessMethod: response checks, cookies, redirect
// card, then the Reply or the error reply, the access-log line and the
// delivery. The request's response may be replaced by the redirect block.
void WSPSendReply(WSPMethodRequest& request);

// The value of the index-th line (from 0) of the message's header block that
// begins with name (any case, give the colon) into out (size bytes): after
// the name and blanks, up to the first byte below 32, cut to size - 1. Empty
// when there is no such line or no complete header block.
void HttpGetHeaderN(const char* message, int index, const char* name, char* out, size_t size);

// Text for the inside of a WML deck: '&', '<', '>' and '"' as entities, '$'
// doubled, so that it reads back as written and never ends the markup.
std::string WSPEscapeWmlText(std::string_view text);

// The redirect block that replaces a response of status 301, 302, 303 or
// 307: its status line and headers, then the deck that goes to location.
std::string WSPRedirectResponse(uint32_t status, const std::string& location);

// The error deck showing text (escaped here).
std::string WSPErrorCard(std::string_view text);
