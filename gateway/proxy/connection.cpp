// Connection thread (first form: every complete request is answered with the
// proxy's 400 and the connection closes; forwarding comes next). Runs on its
// own thread; takes the session bucket lock through the session calls and
// HTTPThreadQ's lock when it parks.
#include "gateway/proxy/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "gateway/core/heap.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/stats.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/proxy/listeners.h"
#include "gateway/proxy/own_answers.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/request_reader.h"
#include "gateway/proxy/socket_util.h"

namespace {

constexpr int kSocketTimeoutSeconds = 60;

void ServeConnection(int sock) {
  sockaddr_in peer{};
  socklen_t peer_size = sizeof peer;
  getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_size);
  char dotted[16];
  FormatIPAddress(&peer, dotted, sizeof dotted);
  StatsRequestStart();
  DebugLogf("HTTP Proxy Connection:  Processing connection from %s...", dotted);
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{kSocketTimeoutSeconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  WSPSessionHandle session = WSPAllocSessionHandle(peer.sin_addr.s_addr, 0);
  char* pipeline = nullptr;
  uint32_t pipeline_length = 0;
  if (session) {
    char* request = nullptr;
    uint32_t length = 0;
    RequestRefusal refusal = RequestRefusal::kNone;
    if (ReadHttpRequest(sock, &request, &length, &pipeline, &pipeline_length, &refusal)) {
      StatsAddRequest();
      DebugLogRequest(request, length);
      GWfree(request);
      SendOwnAnswer(sock, kStatus400, kConnectionClose, kUnsupportedRequestText);
    } else {
      SendRefusal(sock, refusal);
    }
  }
  GWfree(pipeline);
  CloseSocketGracefully(sock);
  WriteDebugLog("HTTP Proxy Connection terminated");
  StatsRequestEnd();
}

}  // namespace

void ThreadProcessHttpConnection(int sock) {
  while (sock >= 0) {
    ServeConnection(sock);
    sock = -1;
    if (!HTTPThreadQ.Park(sock)) break;
  }
}
