// Connection and request state of the proxy; the progress texts of the
// connection thread. No locks (the status table's slot belongs to its thread).
#include "gateway/proxy/proxy_request.h"

#include "gateway/core/heap.h"
#include "gateway/core/thread_registry.h"

HttpProxyConnection::~HttpProxyConnection() { GWfree(pipeline); }

HttpProxyRequest::~HttpProxyRequest() { GWfree(buffer); }

void ProxyProgress(const HttpProxyConnection& conn, const char* text) {
  if (conn.status_slot == 0) return;
  ThreadSetStatus(conn.status_slot, (std::string("ThreadProcessHttpConnection - ") + text).c_str());
}

void ProxyProgressText(const HttpProxyConnection& conn, const std::string& text) {
  if (conn.status_slot == 0) return;
  ThreadSetStatus(conn.status_slot, text.c_str());
}
