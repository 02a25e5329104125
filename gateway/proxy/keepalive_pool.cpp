// Server keep-alive pool (placeholder until it is built: nothing is pooled).
#include "gateway/proxy/keepalive_pool.h"

#include "gateway/proxy/socket_util.h"

int GetHttpKeepAlive(const char*, uint16_t) { return -1; }

void AddHttpKeepAlive(const char*, uint16_t, int sock) { CloseSocketGracefully(sock); }
