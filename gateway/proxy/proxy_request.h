// The state of one proxy connection and of the request being served on it,
// shared by the connection thread and the stages it calls (authentication,
// forwarding, identity headers, tunnels, ICAP). Each lives on its connection
// thread's stack and is touched by that thread alone.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "gateway/identity/client_sessions.h"

// Characters kept of the request-line tokens and the headers the proxy notes.
inline constexpr size_t kMethodMax = 99;
inline constexpr size_t kUrlMax = 2047;
inline constexpr size_t kRefererMax = 1023;
inline constexpr size_t kUserAgentMax = 499;
inline constexpr size_t kIfModifiedSinceMax = 249;
inline constexpr size_t kTargetMax = 499;
inline constexpr size_t kErrorTextMax = 1535;

// Owns its pipeline block, as a request owns its buffer: whatever way the
// connection thread leaves, the block is freed once.
struct HttpProxyConnection {
  HttpProxyConnection() = default;
  HttpProxyConnection(const HttpProxyConnection&) = delete;
  HttpProxyConnection& operator=(const HttpProxyConnection&) = delete;
  ~HttpProxyConnection();

  int sock = -1;
  sockaddr_in client{};
  std::string client_text;  // dotted address of the client
  WSPSessionHandle session;  // none once a rebinding found no phone
  bool rebound = false;      // X-WAP-Client-IP moved it to a phone's session
  char* pipeline = nullptr;  // bytes read beyond the last request (GWmalloc)
  uint32_t pipeline_length = 0;
  uint32_t keep_alive = 1;  // client keep-alive: 0 ends the connection after this request
  uint32_t status_slot = 0;  // thread status slot (ThreadDebug), 0 without one
  uint32_t admitted_address = 0;  // the peer address counted by the connection admission
  bool waiting = false;           // counted as waiting for a request (connection_limits.h)
};

struct HttpProxyRequest {
  HttpProxyRequest() = default;
  HttpProxyRequest(const HttpProxyRequest&) = delete;
  HttpProxyRequest& operator=(const HttpProxyRequest&) = delete;
  ~HttpProxyRequest();

  char* buffer = nullptr;  // the request (GWmalloc, NUL after the end); stages edit or replace it
  uint32_t length = 0;
  std::string method;
  std::string url;  // may become the absolute or rewritten URL; the one logged
  std::string referer;
  std::string user_agent;
  std::string if_modified_since;
  uint32_t http10 = 0;
  uint32_t head = 0;
  uint32_t server_keep_alive = 1;
  uint32_t status = 0;
  uint32_t bytes = 0;
  std::string error_text;  // the reason told to the client and the error log
  std::string target;      // scheme and authority of the URL, set by forwarding
  uint16_t target_port = 0;
  uint32_t stale = 0;
};

// Records the connection thread's progress in its status slot (ThreadDebug):
// "ThreadProcessHttpConnection - " and text.
void ProxyProgress(const HttpProxyConnection& conn, const char* text);

// Records a text of its own (a refusal or the target) in the status slot.
void ProxyProgressText(const HttpProxyConnection& conn, const std::string& text);
