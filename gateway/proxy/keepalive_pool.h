// Server keep-alive pool HttpKeepAliveList: idle connections to content
// servers and upstream proxies, kept for the next request to the same host and
// port. Not built yet: nothing is pooled, every connection is closed after its
// response.
#pragma once
#include <cstdint>

// A pooled connection to host and port (taken off the pool: the caller owns
// it), or -1 when there is none. Placeholder: -1.
int GetHttpKeepAlive(const char* host, uint16_t port);

// Hands sock, connected to host and port, to the pool, which owns it from then
// on. Placeholder: closes it gracefully.
void AddHttpKeepAlive(const char* host, uint16_t port, int sock);
