// Request forwarding of the proxy. Runs on the connection thread; reads the
// settings snapshots once per request and takes no lock of its own (sessions,
// host lists, the keep-alive pool and the statistics take theirs inside the
// calls).
#include "gateway/proxy/forwarding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/core/connect_only.h"
#include "gateway/core/descriptor_shortage.h"
#include "gateway/core/heap.h"
#include "gateway/core/http_response_reader.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/mm1_throttle.h"
#include "gateway/core/network_util.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/core/url_authority.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/proxy/identity_headers.h"
#include "gateway/proxy/keepalive_pool.h"
#include "gateway/proxy/listeners.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/own_answers.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/response_relay.h"
#include "gateway/proxy/socket_util.h"
#include "gateway/proxy/tunnel.h"
#include "platform/ascii_case.h"
#include "platform/ipv4.h"

namespace {

constexpr size_t kHostValueMax = 2040;
constexpr size_t kClientIpValueMax = 2047;
constexpr size_t kContentTypeMax = 1023;
constexpr uint32_t kUrlGrowth = 256;
constexpr int kServerTimeoutSeconds = 60;
constexpr uint16_t kDefaultPort = 80;
constexpr const char* kMmsType = "application/vnd.wap.mms-message";

std::string Header(const char* request, const char* name, size_t most) {
  std::vector<char> value(most + 1);
  HttpGetHeader(request, name, value.data(), value.size());
  return value.data();
}

// Offset and length of the URL token of the request line.
void UrlToken(const char* request, uint32_t length, uint32_t* start, uint32_t* size) {
  uint32_t p = 0;
  while (p < length && static_cast<unsigned char>(request[p]) > 32) ++p;
  while (p < length && IsBlank(request[p])) ++p;
  uint32_t end = p;
  while (end < length && static_cast<unsigned char>(request[end]) > 32) ++end;
  *start = p;
  *size = end - p;
}

// Cuts the scheme and authority out of the request line (direct fetches send
// the path alone).
void CutToPath(HttpProxyRequest& r) {
  uint32_t start = 0;
  uint32_t size = 0;
  UrlToken(r.buffer, r.length, &start, &size);
  const std::string token(r.buffer + start, size);
  const size_t scheme = token.find("://");
  if (scheme == std::string::npos) return;
  size_t authority_end = token.find_first_of("/?#", scheme + 3);
  if (authority_end == std::string::npos) authority_end = token.size();
  uint32_t cut = static_cast<uint32_t>(authority_end);
  if (authority_end >= token.size() || token[authority_end] != '/') {
    --cut;  // a URL without a path: its last authority character becomes the "/" (before a query)
    r.buffer[start + cut] = '/';
  }
  std::memmove(r.buffer + start, r.buffer + start + cut, r.length - start - cut);
  r.length -= cut;
  r.buffer[r.length] = '\0';
}

// The answer of a refusal that ends the connection.
void Refuse(HttpProxyConnection& conn, HttpProxyRequest& r, uint32_t status, const char* status_line,
            const std::string& text) {
  r.error_text = text.substr(0, kErrorTextMax);
  SendOwnAnswer(conn.sock, status_line, kConnectionClose, r.error_text.c_str());
  r.status = status;
  r.server_keep_alive = 0;
  conn.keep_alive = 0;
}

std::string Format(const char* format, const std::string& host, unsigned port) {
  char text[kErrorTextMax + 1];
  snprintf(text, sizeof text, format, host.c_str(), port);
  return text;
}

// Host and port that a URL names after its "scheme://" (empty and 0 when it
// names none).
void HostAndPortOf(const std::string& url, std::string* host, uint16_t* port) {
  *port = 0;
  host->clear();
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return;
  char name[kHostSize];
  ParseHostPortPath(url.c_str() + scheme + 3, name, port, nullptr, nullptr);
  *host = name;
}

// Stage 3: an MMS send request waits for the MM1 throttle; false when refused.
bool PassMM1(HttpProxyConnection& conn, HttpProxyRequest& r) {
  if (GetMM1Settings().MM1SubmitInterval == 0 || !plat::EqualsNoCase(r.method, "POST")) return true;
  if (!plat::StartsWithNoCase(Header(r.buffer, "Content-type:", kContentTypeMax), kMmsType)) return true;
  const uint32_t body = HttpMessageHeaderLength(r.buffer);
  if (body == 0 || r.length < body + 2) return true;
  if (static_cast<unsigned char>(r.buffer[body]) != 0x8C || static_cast<unsigned char>(r.buffer[body + 1]) != 0x80)
    return true;
  if (MM1CheckSubmit()) return true;
  std::string host;
  uint16_t port = 0;
  HostAndPortOf(r.url, &host, &port);
  Refuse(conn, r, 504, kStatus504, Format("Error:  Unable to connect to server %s, port %u", host, port));
  return false;
}

// True when every Host line of the request's header block holds one value
// without blanks or control bytes inside it (blanks around it aside): a host
// and port have none, and a value with them would put text the gateway never
// read into the request line it builds from the value. A Host line folded
// onto the next line holds a line break.
bool HostLinesClean(const char* request, uint32_t length) {
  const uint32_t head = HttpMessageHeaderLength(request);
  const std::string_view block(request, head != 0 && head <= length ? head : length);
  constexpr std::string_view kHost = "Host:";
  size_t start = block.find('\n');  // past the request line
  while (start != std::string_view::npos && ++start < block.size()) {
    const size_t end = block.find('\n', start);
    std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end;
    if (line.size() < kHost.size() || !plat::EqualsNoCase(line.substr(0, kHost.size()), kHost)) continue;
    if (end != std::string_view::npos && end + 1 < block.size() && IsBlank(block[end + 1])) return false;
    std::string_view value = line.substr(kHost.size());
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    for (const char c : value)
      if (static_cast<unsigned char>(c) <= 32 || c == 0x7F) return false;
  }
  return true;
}

// Stage 4: proxy headers, the absolute URL and the rewrite rules.
void MakeUrl(HttpProxyRequest& r, const GatewaySettings& settings) {
  DeleteHeader("Proxy-", r.buffer, &r.length);
  if (!settings.HTTPProxy.empty() && !settings.UpstreamProxyAuthorization.empty())
    InsertHeader(settings.UpstreamProxyAuthorization.c_str(), &r.buffer, &r.length, nullptr);
  const std::string before = r.url;
  const bool connect = plat::StartsWithNoCase(std::string(r.buffer, r.length < 8 ? r.length : 8), "CONNECT ");
  if (!connect && r.url.find("://") == std::string::npos) {
    std::string host = Header(r.buffer, "Host:", kHostValueMax);
    while (!host.empty() && IsBlank(host.back())) host.pop_back();  // blanks after the value are none of it
    if (!host.empty()) {
      std::string url = "http://" + host + (r.url.empty() || r.url[0] != '/' ? "/" : "") + r.url;
      if (url.size() > kUrlMax) url.resize(kUrlMax);
      r.url = url;
    }
  }
  char rewritten[kUrlMax + 1];
  std::snprintf(rewritten, sizeof rewritten, "%s", r.url.c_str());
  RewriteURL(rewritten, sizeof rewritten);
  r.url = rewritten;
  if (!plat::EqualsNoCase(r.url, before)) {
    ReplaceRequestLineUrl(r, r.url);
    DeleteHeader("Host:", r.buffer, &r.length);
  }
}

// Stage 5, rebinding: a relaying instance on this machine names the phone.
void Rebind(HttpProxyConnection& conn, HttpProxyRequest& r) {
  if (!IsLocalAddress(conn.client_text.c_str())) return;
  const std::string value = Header(r.buffer, "X-WAP-Client-IP:", kClientIpValueMax);
  if (value.empty() && !conn.rebound) return;
  conn.rebound = true;
  conn.session.reset();
  if (value.empty()) return;
  char host[kProxyHostSize];
  uint16_t port = 0;
  ParseHostPort(value.substr(0, kProxyHostSize - 1).c_str(), host, &port, nullptr, nullptr);
  in_addr address{};
  if (!plat::ParseIPv4(host, &address)) return;  // no phone by that name: served without a session
  conn.session = WSPAllocSessionHandle(address.s_addr, htons(port));
}

// ServerConnection's result when no socket could be made for want of
// descriptors (reported already).
constexpr int kNoDescriptor = -2;

// Opens the server connection: pooled or new. -1 when none, with the error
// text that ConnectToServer gave (or none); kNoDescriptor when out of
// descriptors.
// restricted: the client may not reach this host; a destination there sets
// *this_host instead. identity_server: the request carries identity and the
// server is the host itself, whose address joins the kept identity server
// addresses before the request is sent.
int ServerConnection(HttpProxyConnection& conn, HttpProxyRequest& r, const std::string& host, uint16_t port,
                     std::string* connect_error, bool* own_listener, bool restricted, bool* this_host,
                     bool identity_server) {
  for (int sock = GetHttpKeepAlive(host.c_str(), port); sock >= 0; sock = GetHttpKeepAlive(host.c_str(), port)) {
    if (restricted && PeerIsThisHost(sock)) {
      // Kept for a client on this host: not for this one.
      close(sock);
      continue;
    }
    if (FlushSocketInput(sock)) {
      WriteDebugLog("ThreadProcessHttpConnection:  Re-using HTTP keep-alive socket...");
      if (identity_server) KeepIdentityServerPeer(sock);
      DebugLogRequest(r.buffer, r.length);
      SendData(sock, r.buffer, r.length);
      if (SocketAlive(sock)) return sock;
    }
    WriteDebugLog("ThreadProcessHttpConnection:  HTTP keep-alive socket re-use failed, retry...");
    close(sock);
  }
  ProxyProgress(conn, "Pre Connect");
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    if (!IsDescriptorShortage(errno)) return -1;
    ReportDescriptorShortage();
    return kNoDescriptor;
  }
  DescriptorsAvailable();
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{kServerTimeoutSeconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char error[kErrorTextMax + 1] = "";
  int refused = 0;
  const int connected = restricted ? ConnectToServerElsewhere(sock, host.c_str(), port, &refused, error, sizeof error)
                                   : ConnectToServer(sock, host.c_str(), port, error, sizeof error);
  if (!connected) {
    *connect_error = error;
    *this_host = refused != 0;
    close(sock);
    return -1;
  }
  if (ConnectedToOwnListener(sock)) {
    *own_listener = true;
    close(sock);
    return -1;
  }
  if (identity_server) KeepIdentityServerPeer(sock);
  DebugLogRequest(r.buffer, r.length);
  SendData(sock, r.buffer, r.length);
  return sock;
}

}  // namespace

bool ReplaceRequestLineUrl(HttpProxyRequest& r, const std::string& url) {
  uint32_t start = 0;
  uint32_t size = 0;
  UrlToken(r.buffer, r.length, &start, &size);
  const uint32_t new_length = r.length - size + static_cast<uint32_t>(url.size());
  if (url.size() > size) {
    char* moved = static_cast<char*>(GWmalloc(r.length + url.size() + kUrlGrowth));
    if (!moved) return false;
    std::memcpy(moved, r.buffer, start);
    std::memcpy(moved + start, url.data(), url.size());
    std::memcpy(moved + start + url.size(), r.buffer + start + size, r.length - start - size);
    GWfree(r.buffer);
    r.buffer = moved;
  } else {
    std::memmove(r.buffer + start + url.size(), r.buffer + start + size, r.length - start - size);
    std::memcpy(r.buffer + start, url.data(), url.size());
  }
  r.length = new_length;
  r.buffer[r.length] = '\0';
  return true;
}

std::string RequestLineUrl(const HttpProxyRequest& r) {
  uint32_t start = 0;
  uint32_t size = 0;
  UrlToken(r.buffer, r.length, &start, &size);
  return std::string(r.buffer + start, size);
}

std::string TargetOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url.substr(0, kTargetMax);
  size_t end = scheme + 3;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#' &&
         static_cast<unsigned char>(url[end]) > 32)
    ++end;
  return url.substr(0, end < kTargetMax ? end : kTargetMax);
}

int ForwardedForLoops(const std::string& forwarded_for, const std::string& client) {
  if (client.empty()) return 0;
  for (size_t at = forwarded_for.find(client); at != std::string::npos; at = forwarded_for.find(client, at + 1)) {
    const size_t after = at + client.size();
    if (after == forwarded_for.size() || forwarded_for[after] == ',') return 1;
  }
  return 0;
}

int ConnectedToOwnListener(int sock) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
  if (!ReachesProxyListener(peer)) return 0;
  char dotted[16];
  FormatIPAddress(&peer, dotted, sizeof dotted);
  const bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
  return loopback || IsLocalAddress(dotted) || Settings()->IPAddress == dotted ? 1 : 0;
}

void ProxyForwardRequest(HttpProxyConnection& conn, HttpProxyRequest& r) {
  const std::shared_ptr<const GatewaySettings> settings = Settings();
  ProxyProgress(conn, "Parse stage 3");
  if (!PassMM1(conn, r)) return;

  ProxyProgress(conn, "Parse stage 4");
  if (!HostLinesClean(r.buffer, r.length)) {
    Refuse(conn, r, 400, kStatus400, kUnsupportedRequestText);
    return;
  }
  MakeUrl(r, *settings);

  ProxyProgress(conn, "Parse stage 5");
  r.head = plat::StartsWithNoCase(std::string(r.buffer, r.length < 5 ? r.length : 5), "HEAD ") ? 1 : 0;
  const bool connect = plat::StartsWithNoCase(std::string(r.buffer, r.length < 8 ? r.length : 8), "CONNECT ");
  // The whole URL as it stands before a direct fetch cuts it to its path: the
  // authority is read from it once, and the request leaves with what was read.
  // A fragment is no part of a request target: it never leaves (a shorter
  // URL stays in its block).
  std::string url_token = RequestLineUrl(r);
  if (!connect && url_token.find('#') != std::string::npos) {
    url_token.resize(url_token.find('#'));
    ReplaceRequestLineUrl(r, url_token);
  }
  r.target = TargetOfUrl(url_token);
  if (settings->HTTPProxy.empty() && !connect) CutToPath(r);
  Rebind(conn, r);

  ProxyProgress(conn, "Parse stage 6");
  {
    char message[kWSPMessageSize] = "";
    if (conn.session) WSPGetRejectMessage(conn.session.get(), message);
    std::string refusal = message;
    if (WaitForRadiusCLI(conn.session.get()))
      refusal = "Error: Unable to determine phone number from dial-in server.";
    if (!refusal.empty()) {
      ProxyProgressText(conn, refusal);
      r.error_text = refusal;
      SendOwnAnswer(conn.sock, kStatus503, kConnectionClose, refusal.c_str());
      r.status = 503;
      r.server_keep_alive = 0;
      conn.keep_alive = 0;
      return;
    }
  }
  if (connect) {
    ProxyTunnel(conn, r);
    return;
  }

  // The target must be an http URL.
  const std::string shown_target = UrlWithoutUserInfo(r.target.c_str());
  constexpr size_t kSchemeLength = 7;  // "http://"
  UrlAuthority authority;
  const bool http = plat::StartsWithNoCase(r.target, "http://");
  // The proxy reaches IPv4 hosts only: an IPv6 literal is refused with the rest.
  if (!http || !ReadUrlAuthority(std::string_view(url_token).substr(kSchemeLength), &authority) ||
      authority.host[0] == '[') {
    std::string ignored;
    uint16_t named_port = 0;
    HostAndPortOf(r.target, &ignored, &named_port);
    Refuse(conn, r, 400, kStatus400,
           Format("Error:  Unsupported request for server %s, port %u", shown_target, named_port));
    return;
  }
  const char* host = authority.host.c_str();
  const uint16_t port = authority.port;
  if (!settings->HTTPProxy.empty()) {
    // The upstream reads the host and port that are checked below, whatever
    // else the client's authority held; path and query leave as written.
    const std::string sent = url_token.substr(0, kSchemeLength) + UrlAuthorityText(authority, true) +
                             url_token.substr(kSchemeLength + authority.end);
    if (sent != url_token && !ReplaceRequestLineUrl(r, sent)) {
      Refuse(conn, r, 503, kStatus503, "Error:  Memory allocation error");  // never the unchecked URL
      return;
    }
  }
  r.target_port = port;
  ProxyProgressText(conn, shown_target);
  SubscriberInfo subscriber;
  WSPGetSubscriberInfo(conn.session.get(), subscriber);

  IdentityInputs identity;
  identity.include_msisdn = CheckIncludeMSISDNForDomain(host);
  identity.custom_hhe = CheckCustomHHEForDomain(host, identity.custom_entry);
  identity.include_hhe = CheckIncludeHHEForDomain(host);

  const std::string refused = std::string("Error:  Connection not allowed to server ") + host;
  if (ForwardedForLoops(Header(r.buffer, "X-Forwarded-For:", kForwardedForMax), conn.client_text)) {
    Refuse(conn, r, 403, kStatus403, refused + " -- Connection loop detected");
    return;
  }
  if (CheckBlockedHost(host) || (CheckMsisdnConnectOnly(conn.sock, &conn.client) && !identity.include_msisdn)) {
    Refuse(conn, r, 403, kStatus403, refused);
    return;
  }

  ProxyProgress(conn, "MSISDN headers");
  identity.forwarded = true;
  identity.subscriber = subscriber;
  if (conn.session) {
    char dotted[16];
    FormatIPAddress(&conn.session->ClientAddress, dotted, sizeof dotted);
    identity.subscriber_address = dotted;
  } else {
    identity.subscriber_address = conn.client_text;
  }
  identity.url_user = authority.user;
  identity.url_password = authority.password;
  identity.client_address = conn.client_text;
  identity.client_local = IsLocalAddress(conn.client_text.c_str()) != 0;
  AddIdentityHeaders(&r.buffer, &r.length, identity);
  ProxyProgress(conn, "Parsed MSISDN headers");

  // The server: the upstream proxy, or the target itself. Either way the
  // request carries one Host line, of the host and port checked: an upstream
  // that goes by the Host line goes where the URL does.
  const bool upstream = !settings->HTTPProxy.empty();
  std::string server_host;
  uint16_t server_port = 0;
  if (upstream) {
    char name[kHostSize];
    ParseHostPortPath(settings->HTTPProxy.c_str(), name, &server_port, nullptr, nullptr);
    server_host = name;
  } else {
    server_host = host;
    server_port = port;
  }
  if (server_port == 0) server_port = kDefaultPort;
  {
    DeleteHeader("Host:", r.buffer, &r.length);
    char line[kProxyHostSize + 16];
    if (port != 0 && port != kDefaultPort) {
      snprintf(line, sizeof line, "Host: %s:%u", host, port);
    } else {
      snprintf(line, sizeof line, "Host: %s", host);
    }
    InsertHeader(line, &r.buffer, &r.length, nullptr);
  }

  // A client outside this host reaches no service of this host through the
  // proxy; the proxy's own clients on this host keep every destination.
  const bool restricted = !IsLoopbackClient(conn.client);
  const std::string on_this_host = refused + " -- Destination on this host";
  if (restricted && upstream && HostIsThisHost(host)) {
    Refuse(conn, r, 403, kStatus403, on_this_host);
    return;
  }
  // The servers this request's identity goes to are known by address from
  // now on: the one dialled, or, through the upstream, the host's addresses
  // as looked up here (the upstream resolves on its own).
  const bool identity_request = identity.include_msisdn || identity.custom_hhe || identity.include_hhe;
  if (identity_request && upstream) KeepIdentityServerHost(host);
  ProxyProgress(conn, upstream ? "Before proxy connect" : "Parse host");
  std::string connect_error;
  bool own_listener = false;
  bool this_host = false;
  const int server = ServerConnection(conn, r, server_host, server_port, &connect_error, &own_listener,
                                      restricted && !upstream, &this_host, identity_request && !upstream);
  if (own_listener) {
    Refuse(conn, r, 403, kStatus403, refused + " -- Connection loop detected");
    return;
  }
  if (this_host) {
    Refuse(conn, r, 403, kStatus403, on_this_host);
    return;
  }
  if (server == kNoDescriptor) {
    // The gateway, not the server, is out of resources.
    r.server_keep_alive = 0;
    r.error_text = DescriptorShortageText();
    SendOwnAnswer(conn.sock, kStatus503, KeepAliveChoice(conn.keep_alive, r.http10), r.error_text.c_str());
    r.status = 503;
    return;
  }
  if (server < 0) {
    r.server_keep_alive = 0;
    r.error_text = !connect_error.empty() ? connect_error.substr(0, kErrorTextMax)
                   : upstream ? Format("Error:  Unable to connect to proxy server %s, port %u", server_host, server_port)
                              : Format("Error:  Unable to connect to server %s, port %u", server_host, server_port);
    SendOwnAnswer(conn.sock, kStatus504, KeepAliveChoice(conn.keep_alive, r.http10), r.error_text.c_str());
    r.status = 504;
    return;
  }

  ProxyProgress(conn, upstream ? "Before Response proxy" : "Before dest proxy");
  HttpResponseProxy(server, conn.sock, r.buffer, r.if_modified_since.c_str(), r.head, r.http10, &conn.keep_alive,
                    &r.server_keep_alive, &r.status, &r.bytes, &r.error_text);
  ProxyProgress(conn, upstream ? "After Response proxy" : "Done dest proxy");
  if (r.server_keep_alive) {
    WriteDebugLog("ThreadProcessHttpConnection:  Adding socket to HTTP keep-alive list...");
    AddHttpKeepAlive(server_host.c_str(), server_port, server);
  } else {
    CloseSocketGracefully(server);
  }
}
