// CONNECT tunnels (placeholder until they are built: refused with 400).
#include "gateway/proxy/tunnel.h"

#include <cstdio>

#include "gateway/proxy/own_answers.h"
#include "gateway/proxy/proxy_log_text.h"

void ProxyTunnel(HttpProxyConnection& conn, HttpProxyRequest& request) {
  char text[kErrorTextMax + 1];
  snprintf(text, sizeof text, "Error:  Unsupported request for server %s, port %u",
           UrlWithoutUserInfo(request.target.c_str()).c_str(), 0u);
  request.error_text = text;
  SendOwnAnswer(conn.sock, kStatus400, kConnectionClose, text);
  request.status = 400;
  request.server_keep_alive = 0;
  conn.keep_alive = 0;
}
