// The answers the proxy builds itself: a status line, a connection header
// where one applies, "Content-type: text/plain", the length and a one-line
// text that begins "Error:  ". Also the answers to requests the reader
// refuses. Each answer goes to the debug log and is counted as bytes out.
// Connection threads only; no locks but the statistics' and the logs'.
#pragma once
#include <cstdint>

#include "gateway/proxy/request_reader.h"

inline constexpr const char* kConnectionClose = "Connection: close\r\n";
inline constexpr const char* kProxyConnectionKeepAlive = "Proxy-Connection: Keep-Alive\r\n";

inline constexpr const char* kStatus400 = "HTTP/1.1 400 Bad Request";
inline constexpr const char* kStatus403 = "HTTP/1.1 403 Access Denied";
inline constexpr const char* kStatus413 = "HTTP/1.1 413 Request Entity Too Large";
inline constexpr const char* kStatus431 = "HTTP/1.1 431 Request Header Fields Too Large";
inline constexpr const char* kStatus503 = "HTTP/1.1 503 Service Unavailable";
inline constexpr const char* kStatus504 = "HTTP/1.1 504 Gateway Timeout";

inline constexpr const char* kUnsupportedRequestText = "Error:  Unsupported request";
inline constexpr const char* kHeaderTooLargeText = "Error:  Request header too large";
inline constexpr const char* kBodyTooLargeText = "Error:  Request body too large";
inline constexpr const char* kIcapBadRequest =
    "ICAP/1.0 400 Bad Request - Missing or Invalid Encaspluated Header\r\n\r\n";

// The connection header of the keep-alive choice: "Proxy-Connection:
// Keep-Alive" for a kept HTTP/1.0 client, nothing for another kept client,
// "Connection: close" when the connection ends.
const char* KeepAliveChoice(uint32_t client_keep_alive, uint32_t http10);

// Sends status_line, "\r\n", connection_header (may be ""), the content type,
// the length of text, an empty line and text -> bytes sent or -1.
int SendOwnAnswer(int sock, const char* status_line, const char* connection_header, const char* text);

// Answers a request that ReadHttpRequest refused, with "Connection: close".
void SendRefusal(int sock, RequestRefusal refusal);
