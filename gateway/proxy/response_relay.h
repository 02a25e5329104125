// The response relay HttpResponseProxy: carries one content-server response
// from the server socket to the client socket of a proxy connection, editing
// its header block on the way (status-line version, connection headers),
// deciding whether either connection may be kept, and reporting the status,
// the bytes sent and an error text. The end of a response is found from its
// own framing (Content-Length, chunked coding, HEAD, 1xx, 204/304, or the
// server's close); bytes a server sends beyond that end are never passed on,
// and such a server connection is not kept. Runs on the connection thread;
// no locks but the statistics' and the logs'.
#pragma once
#include <cstdint>
#include <string>

// First capacity of the response buffer.
inline constexpr uint32_t kRelayBufferFirst = 4096;
// A response header block that has not ended within this many bytes fails the
// relay (504).
inline constexpr uint32_t kRelayHeaderMax = 65536;

// Relays the response to the request just sent on server. request is the
// request text as sent upstream; if_modified_since the client's value ("" when
// none); head and client_http10 describe the request. *client_keep_alive and
// *server_keep_alive go in as the connection thread's wishes and come back as
// what the response allows; *status, *bytes (sent to the client, the header
// counted once) and *error_text (left as it was for statuses below 400 and
// 401; may be null) are set.
void HttpResponseProxy(int server, int client, const char* request, const char* if_modified_since, uint32_t head,
                       uint32_t client_http10, uint32_t* client_keep_alive, uint32_t* server_keep_alive,
                       uint32_t* status, uint32_t* bytes, std::string* error_text);

// The error text for a final status: "" for statuses below 400 and 401 (the
// caller's text stays), the time-out text for 504, else the status text with
// its suffix.
std::string RelayErrorText(uint32_t status);
