// Connection thread of the proxy: one accepted connection from its first
// request to its close, request after request (pipelined ones included), then
// parked in HTTPThreadQ for the next connection. Runs on its own thread; the
// session calls take the session bucket locks, parking takes HTTPThreadQ's
// lock, and the statistics and logs take theirs. Every request leaves one
// access-log line except ICAP requests, MSISDN queries and the requests
// refused as unsupported or unreadable.
#include "gateway/proxy/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/stats.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/proxy/connection_limits.h"
#include "gateway/proxy/forwarding.h"
#include "gateway/proxy/icap_server.h"
#include "gateway/proxy/listeners.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/own_answers.h"
#include "gateway/proxy/proxy_auth.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/proxy_request.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/request_reader.h"
#include "gateway/proxy/socket_util.h"
#include "platform/ascii_case.h"

namespace {

constexpr int kSocketTimeoutSeconds = 60;

std::string Header(const char* request, const char* name, size_t most) {
  std::vector<char> value(most + 1);
  HttpGetHeader(request, name, value.data(), value.size());
  return value.data();
}

// Splits the request line: tokens run to the first character at or below
// the blank and are separated by blanks and tabs only, so a token never comes
// from the next line. Missing tokens stay empty.
void SplitRequestLine(const char* text, uint32_t length, std::string* method, std::string* url,
                      std::string* protocol) {
  uint32_t p = 0;
  auto token = [&](size_t most) {
    const uint32_t start = p;
    while (p < length && static_cast<unsigned char>(text[p]) > 32) ++p;
    return std::string(text + start, p - start < most ? p - start : most);
  };
  auto blanks = [&] {
    const uint32_t start = p;
    while (p < length && IsBlank(text[p])) ++p;
    return p > start;
  };
  *method = token(kMethodMax);
  url->clear();
  protocol->clear();
  if (!blanks()) return;
  *url = token(kUrlMax);
  if (!blanks()) return;
  *protocol = token(kUrlMax);
}

// The access-log line (and the error-log line when there is an error text).
void LogRequest(const HttpProxyConnection& conn, const HttpProxyRequest& r) {
  const std::string url = UrlWithoutUserInfo(r.url.c_str());
  const std::string referer = UrlWithoutUserInfo(r.referer.c_str());
  if (conn.session) {
    WSPWriteAccessLog(conn.session.get(), r.method.c_str(), url.c_str(), r.status, r.bytes, referer.c_str(),
                      r.user_agent.c_str(), r.error_text.c_str());
    return;
  }
  WriteAccessLog(&conn.client, "", r.method.c_str(), url.c_str(), r.status, r.bytes, referer.c_str(),
                 r.user_agent.c_str());
  if (!r.error_text.empty())
    WriteErrorLog(&conn.client, "", r.method.c_str(), url.c_str(), r.user_agent.c_str(), r.error_text.c_str());
}

// One request. false when the loop is to end (the request was not served as
// an HTTP request that may be followed by another).
bool ServeRequest(HttpProxyConnection& conn) {
  HttpProxyRequest r;
  RequestRefusal refusal = RequestRefusal::kNone;
  if (!conn.waiting) {
    ProxyClientWaiting(conn.admitted_address);
    conn.waiting = true;
  }
  const int read = ReadHttpRequest(conn.sock, &r.buffer, &r.length, &conn.pipeline, &conn.pipeline_length, &refusal);
  ProxyClientDoneWaiting(conn.admitted_address);
  conn.waiting = false;
  if (!read) {
    if (refusal != RequestRefusal::kNone) SendRefusal(conn.sock, refusal);
    conn.keep_alive = 0;
    return false;
  }
  ProxyProgress(conn, "Got request");
  if (ClientKeepAliveTime() == 0) conn.keep_alive = 0;
  r.server_keep_alive = ProxySettingsNow()->KeepAliveToServer != 0 ? 1 : 0;
  StatsAddRequest();
  DebugLogRequest(r.buffer, r.length);

  std::string protocol;
  SplitRequestLine(r.buffer, r.length, &r.method, &r.url, &protocol);
  r.referer = Header(r.buffer, "Referer:", kRefererMax);
  r.user_agent = Header(r.buffer, "User-Agent:", kUserAgentMax);
  r.if_modified_since = Header(r.buffer, "If-Modified-Since:", kIfModifiedSinceMax);
  ProxyProgress(conn, "After parse headers");

  if (plat::StartsWithNoCase(protocol, "ICAP/")) {
    ProxyProgress(conn, "Got ICAP request");
    IcapServeRequest(conn, r);
    ProxyProgress(conn, "Done ICAP request");
    return true;
  }
  r.http10 = plat::StartsWithNoCase(protocol, "HTTP/1.0") ? 1 : 0;
  if (!plat::StartsWithNoCase(protocol, "HTTP/")) {
    ProxyProgress(conn, "Parse non-HTTP request");
    SendOwnAnswer(conn.sock, kStatus400, kConnectionClose, kUnsupportedRequestText);
    conn.keep_alive = 0;
    ProxyProgress(conn, "Done non-HTTP request");
    return false;
  }
  ProxyProgress(conn, "Parse HTTP request");

  // The client's keep-alive wish, and the server's connection header.
  if (r.http10) {
    if (!StrIStr(Header(r.buffer, "Proxy-Connection:", 1023).c_str(), "Keep-Alive")) conn.keep_alive = 0;
  } else if (StrIStr(Header(r.buffer, "Connection:", 1023).c_str(), "Close")) {
    conn.keep_alive = 0;
  }
  DeleteHeader("Connection:", r.buffer, &r.length);
  if (r.server_keep_alive) {
    InsertHeader("Connection: Keep-Alive", &r.buffer, &r.length, nullptr);
  } else if (!r.http10) {
    InsertHeader("Connection: close", &r.buffer, &r.length, nullptr);
  }
  if (DebugOn()) WriteDebugLog(UrlWithoutUserInfo(r.url.c_str()).c_str());

  if (plat::StartsWithNoCase(r.url, "/msisdn?ip=") && MsisdnQueryAllowed(conn.client_text.c_str())) {
    MsisdnQueryAnswer(conn, r);
    return true;
  }

  ProxyProgress(conn, "Parse stage 2");
  if (ProxyAuthenticate(conn, r)) {
    ProxyProgress(conn, "Proxy connect");
    ProxyForwardRequest(conn, r);
    ProxyProgress(conn, "Done proxy request");
  }
  LogRequest(conn, r);
  return true;
}

void ServeConnection(int sock) {
  HttpProxyConnection conn;
  conn.sock = sock;
  conn.status_slot = ThreadStatusSlot();
  socklen_t size = sizeof conn.client;
  getpeername(sock, reinterpret_cast<sockaddr*>(&conn.client), &size);
  char dotted[16];
  FormatIPAddress(&conn.client, dotted, sizeof dotted);
  conn.client_text = dotted;
  conn.admitted_address = ProxyAdmittedAddress(sock);
  conn.waiting = true;  // admitted as waiting for its first request
  StatsRequestStart();
  DebugLogf("HTTP Proxy Connection:  Processing connection from %s...", dotted);
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{kSocketTimeoutSeconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  ProxyProgress(conn, "Before WSPAllocSessionHandle");
  conn.session = WSPAllocSessionHandle(conn.client.sin_addr.s_addr, 0);
  ProxyProgress(conn, "After WSPAllocSessionHandle");
  while (conn.session && conn.keep_alive) {
    if (!ServeRequest(conn)) break;
  }

  ProxyProgress(conn, "Before cleanup");
  ProxyProgress(conn, "Before close socket");
  // Uncounted before the descriptor number can be reused by a new connection.
  ProxyConnectionEnded(sock, conn.waiting);
  conn.waiting = false;
  CloseSocketGracefully(sock);
  WriteDebugLog("HTTP Proxy Connection terminated");
  StatsRequestEnd();
  ProxyProgress(conn, "Before release session");
  conn.session.reset();
}

}  // namespace

void ThreadProcessHttpConnection(int sock) {
  while (sock >= 0) {
    ServeConnection(sock);
    sock = -1;
    if (!HTTPThreadQ.Park(sock)) break;
  }
}
