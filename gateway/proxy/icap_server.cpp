// ICAP server and MSISDN query (placeholder until they are built).
#include "gateway/proxy/icap_server.h"

#include "gateway/core/logs.h"
#include "gateway/core/stats.h"
#include "gateway/proxy/socket_util.h"

namespace {

constexpr const char* kMethodNotAllowed = "ICAP/1.0 405 Method Not Allowed\r\n\r\n";

}  // namespace

void IcapProcessRequest(HttpProxyConnection& conn, HttpProxyRequest&) {
  WriteDebugLog(kMethodNotAllowed);
  const int sent = SendString(conn.sock, kMethodNotAllowed);
  if (sent > 0) StatsBytesOut(static_cast<uint32_t>(sent));
}

int MsisdnQueryRequest(HttpProxyConnection&, HttpProxyRequest&) { return 0; }
