// CONNECT tunnels of the proxy. Runs on the connection thread; takes no lock
// of its own. A tunnel to a port other than 443 checks the addresses it dials
// against the identity hosts' addresses, which it may have to look up anew
// (no lock held), and against the addresses identity was sent to. The relay never looks into the bytes it carries: TLS
// records and anything else pass unchanged.
#include "gateway/proxy/tunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/core/connect_only.h"
#include "gateway/core/descriptor_shortage.h"
#include "gateway/core/heap.h"
#include "gateway/core/http_response_reader.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/core/url_authority.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/proxy/forwarding.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/own_answers.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/socket_util.h"
#include "platform/clock.h"

namespace {

constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kSmtpPort = 25;
constexpr uint16_t kDefaultProxyPort = 80;
constexpr int kServerTimeoutSeconds = 60;
constexpr const char* kTunnelOpen = "HTTP/1.1 200 OK\r\n\r\n";

std::atomic<uint32_t> idle_limit_for_test{0};

uint32_t IdleLimitMs() {
  const uint32_t test = idle_limit_for_test.load();
  return test != 0 ? test : kTunnelIdleLimitMs;
}

// poll for input on one socket: 1 readable (data, end or error), 0 not
// within ms, -1 on an error.
int Readable(int sock, int ms) {
  pollfd p{sock, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, ms);
    if (r >= 0) return r > 0 ? ((p.revents & POLLNVAL) ? -1 : 1) : 0;
    if (errno != EINTR) return -1;
  }
}

void AddBytes(uint32_t* bytes, uint64_t n) {
  const uint64_t sum = *bytes + n;
  *bytes = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// One pass of one direction: when from is readable, moves what it holds (at
// most the buffer) to to. false when the tunnel is to end: from closed or
// failed, or the send to to failed.
bool MoveOnce(int from, int to, char* buffer, bool from_server, uint32_t* bytes, uint32_t* last_activity) {
  if (Readable(from, 0) <= 0) return true;
  int pending = 0;
  if (ioctl(from, FIONREAD, &pending) != 0 || pending <= 0) return false;
  ssize_t got;
  do {
    got = recv(from, buffer, kTunnelBufferSize, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  if (got == 0) return true;
  *last_activity = plat::TickMs();
  if (from_server) {
    if (SendData(to, buffer, static_cast<uint32_t>(got)) < 0) return false;
    StatsBytesOut(static_cast<uint32_t>(got));
    AddBytes(bytes, static_cast<uint64_t>(got));
    return true;
  }
  StatsBytesIn(static_cast<uint32_t>(got));
  AddBytes(bytes, static_cast<uint64_t>(got));
  return SendData(to, buffer, static_cast<uint32_t>(got)) >= 0;
}

// A refusal or failure answered by the proxy itself; the connection ends.
void Answer(HttpProxyConnection& conn, HttpProxyRequest& r, uint32_t status, const char* status_line,
            const std::string& text) {
  r.error_text = text.substr(0, kErrorTextMax);
  SendOwnAnswer(conn.sock, status_line, kConnectionClose, r.error_text.c_str());
  r.status = status;
}

std::string Format(const char* format, const char* host, unsigned port) {
  char text[kErrorTextMax + 1];
  snprintf(text, sizeof text, format, host, port);
  return text;
}

// The bytes the client sent behind its CONNECT head, taken off the
// connection (the caller frees them with GWfree).
char* TakeEarlyData(HttpProxyConnection& conn, uint32_t* length) {
  char* data = conn.pipeline;
  *length = conn.pipeline_length;
  conn.pipeline = nullptr;
  conn.pipeline_length = 0;
  return data;
}

// Sends the client's early bytes to the server; they are tunnel bytes (the
// request reader has already counted them in).
bool SendEarlyData(int server, const char* data, uint32_t length, uint32_t* bytes) {
  if (length == 0) return true;
  DebugLogf("ProxyTunnel:  Relaying %u bytes sent behind the CONNECT request", length);
  if (SendData(server, data, length) < 0) return false;
  AddBytes(bytes, length);
  return true;
}

// Passes the upstream proxy's answer to the CONNECT on to the client, up to
// the end of its header block (bytes behind it go along) -> true when the
// answer opened the tunnel (a 2xx status), false when it refused, the
// upstream closed or failed, stayed silent past the idle limit, or sent no
// header end within the relay buffer.
bool UpstreamOpened(int server, int client, uint32_t* bytes) {
  std::string head;
  uint32_t last = plat::TickMs();
  char buffer[kTunnelBufferSize];
  while (StopFlag.load() == 0 && head.size() < kTunnelBufferSize) {
    if (plat::TickMs() - last > IdleLimitMs()) return false;
    const int ready = Readable(server, static_cast<int>(kTunnelWaitMs));
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t got;
    do {
      got = recv(server, buffer, kTunnelBufferSize - head.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    last = plat::TickMs();
    if (SendData(client, buffer, static_cast<uint32_t>(got)) < 0) return false;
    StatsBytesOut(static_cast<uint32_t>(got));
    AddBytes(bytes, static_cast<uint64_t>(got));
    head.append(buffer, static_cast<size_t>(got));
    if (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) continue;
    const uint32_t status = HttpStatusCode(head.c_str(), head.c_str() + head.size());
    return status >= 200 && status <= 299;
  }
  return false;
}

// Opens a TCP socket with the options of a server connection; -1 when none
// (errno tells why).
int ServerSocket() {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{kServerTimeoutSeconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return sock;
}

}  // namespace

int TunnelPortAllowed(uint16_t port, uint32_t non_standard_ports, uint32_t smtp_port) {
  if (port == kHttpsPort || port == kHttpPort) return 1;
  if (!non_standard_ports) return 0;
  return port != kSmtpPort || smtp_port ? 1 : 0;
}

void SetTunnelIdleLimitForTest(uint32_t ms) { idle_limit_for_test.store(ms); }

void RelayTunnel(int server, int client, uint32_t* bytes) {
  char* buffer = static_cast<char*>(GWmalloc(kTunnelBufferSize));
  if (!buffer) return;
  const uint32_t limit = IdleLimitMs();
  uint32_t last = plat::TickMs();
  while (StopFlag.load() == 0) {
    if (!SocketAlive(server) || !SocketAlive(client)) break;
    const uint32_t idle = plat::TickMs() - last;
    if (idle > limit) break;
    // Wait at most until the idle limit is passed, so it ends the tunnel on time.
    const uint32_t left = limit - idle + 1;
    pollfd p[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
    const int ready = poll(p, 2, static_cast<int>(left < kTunnelWaitMs ? left : kTunnelWaitMs));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (!MoveOnce(server, client, buffer, true, bytes, &last)) break;
    if (!MoveOnce(client, server, buffer, false, bytes, &last)) break;
  }
  GWfree(buffer);
}

void ProxyTunnel(HttpProxyConnection& conn, HttpProxyRequest& r) {
  // Every outcome ends the client connection, and a tunnel's server
  // connection is never pooled.
  conn.keep_alive = 0;
  r.server_keep_alive = 0;
  ProxyProgress(conn, "Proxy connect");

  // The target is read once from the request line, whole; the tunnel is
  // asked of the upstream for exactly the host and port checked here. The
  // proxy reaches IPv4 hosts only: an IPv6 literal is refused as well.
  UrlAuthority target;
  if (!ReadConnectTarget(RequestLineUrl(r), &target) || target.host[0] == '[') {
    Answer(conn, r, 400, kStatus400,
           Format("Error:  Unsupported request for server %s, port %u",
                  UrlWithoutUserInfo(r.target.c_str()).c_str(), 0));
    return;
  }
  if (target.port == 0) target.port = kHttpsPort;
  const char* host = target.host.c_str();
  const uint16_t port = target.port;
  if (!ReplaceRequestLineUrl(r, UrlAuthorityText(target, false))) {
    Answer(conn, r, 503, kStatus503, "Error:  Memory allocation error");  // the unchecked target never leaves
    return;
  }

  const int include_msisdn = CheckIncludeMSISDNForDomain(host);
  if (CheckBlockedHost(host) || (CheckMsisdnConnectOnly(conn.sock, &conn.client) && !include_msisdn)) {
    Answer(conn, r, 403, kStatus403, std::string("Error:  Access denied.  Connection not allowed to server ") + host);
    return;
  }
  // A tunnel to a host that receives the subscriber's identity would carry
  // whatever identity headers the client writes, from the gateway's own
  // address; such hosts are reached by tunnel on the https port only. They
  // are known by name here, and by address where the tunnel dials (below):
  // the addresses of the identity entries and every address identity was
  // sent to lately, so another name or a number of an identity server, or
  // its new address, is refused too.
  std::string custom_entry;
  const bool identity_host =
      include_msisdn || CheckIncludeHHEForDomain(host) || CheckCustomHHEForDomain(host, custom_entry);
  const std::shared_ptr<const ProxySettings> proxy = ProxySettingsNow();
  char port_refusal[kErrorTextMax + 1];
  snprintf(port_refusal, sizeof port_refusal,
           "Error:  Access denied.  This proxy will not allow tunnelled connections to port %u", port);
  if (!TunnelPortAllowed(port, proxy->TunnelNonStandardPorts, proxy->TunnelSmtpPort) ||
      (identity_host && port != kHttpsPort)) {
    Answer(conn, r, 403, kStatus403, port_refusal);
    return;
  }
  // Nothing to check on the https port, or when no identity host has an
  // address and no address is kept.
  std::shared_ptr<const IdentityAddresses> identity_addresses;
  bool check_addresses = false;
  if (port != kHttpsPort) {
    identity_addresses = IdentityHostAddresses();
    check_addresses = !identity_addresses->addresses.empty() || IdentityServerAddressesKept();
  }
  const AddressVeto identity_address = [&identity_addresses](in_addr a) {
    return identity_addresses->Has(a) || IdentityServerAddressKept(a);
  };

  const std::shared_ptr<const GatewaySettings> settings = Settings();
  const bool upstream = !settings->HTTPProxy.empty();
  char server_host[kHostSize] = "";
  uint16_t server_port = 0;
  if (upstream) {
    ParseHostPortPath(settings->HTTPProxy.c_str(), server_host, &server_port, nullptr, nullptr);
    if (server_port == 0) server_port = kDefaultProxyPort;
  } else {
    snprintf(server_host, sizeof server_host, "%s", host);
    server_port = port;
  }
  const std::string unreachable =
      upstream ? Format("Error:  Unable to connect to proxy server %s, port %u", server_host, server_port)
               : Format("Error:  Unable to connect to server %s, port %u", host, port);

  // A client outside this host opens no tunnel to a service of this host.
  const bool restricted = !IsLoopbackClient(conn.client);
  const std::string on_this_host =
      std::string("Error:  Connection not allowed to server ") + host + " -- Destination on this host";
  if (restricted && upstream && HostIsThisHost(host)) {
    Answer(conn, r, 403, kStatus403, on_this_host);
    return;
  }
  // A number is known here, in either reading; a name's addresses are seen
  // when the connect looks it up, or, as the upstream dials the name itself,
  // looked up here.
  if (check_addresses) {
    for (const in_addr a : upstream ? HostIPv4Addresses(host) : NumericHostReadings(host)) {
      if (identity_address(a)) {
        Answer(conn, r, 403, kStatus403, port_refusal);
        return;
      }
    }
  }
  const int server = ServerSocket();
  if (server < 0) {
    if (IsDescriptorShortage(errno)) {
      // The gateway, not the server, is out of resources.
      ReportDescriptorShortage();
      Answer(conn, r, 503, kStatus503, DescriptorShortageText());
      return;
    }
    Answer(conn, r, 504, kStatus504, unreachable);
    return;
  }
  DescriptorsAvailable();
  ProxyProgress(conn, "Before proxy connect");
  char error[kErrorTextMax + 1] = "";
  int refused = 0;
  int vetoed = 0;
  const int connected =
      check_addresses && !upstream
          ? ConnectToServerVetoed(server, server_host, server_port, restricted, identity_address, &vetoed, &refused,
                                  error, sizeof error)
      : restricted && !upstream
          ? ConnectToServerElsewhere(server, server_host, server_port, &refused, error, sizeof error)
          : ConnectToServer(server, server_host, server_port, error, sizeof error);
  if (!connected) {
    close(server);
    if (vetoed) {
      Answer(conn, r, 403, kStatus403, port_refusal);
      return;
    }
    if (refused) {
      Answer(conn, r, 403, kStatus403, on_this_host);
      return;
    }
    Answer(conn, r, 504, kStatus504, error[0] ? std::string(error) : unreachable);
    return;
  }
  if (ConnectedToOwnListener(server)) {
    close(server);
    Answer(conn, r, 403, kStatus403,
           std::string("Error:  Connection not allowed to server ") + host + " -- Connection loop detected");
    return;
  }

  uint32_t early_length = 0;
  char* early = TakeEarlyData(conn, &early_length);
  r.status = 200;
  if (upstream) {
    DebugLogRequest(r.buffer, r.length);
    if (SendData(server, r.buffer, r.length) >= 0) {
      bool open = true;
      if (early_length != 0) {
        // The early bytes belong to the tunnel: they go up only once the
        // upstream has opened it, never as a request of their own.
        open = UpstreamOpened(server, conn.sock, &r.bytes);
        if (!open) DebugLogf("ProxyTunnel:  Upstream proxy did not open the tunnel, %u bytes dropped", early_length);
      }
      if (!open || SendEarlyData(server, early, early_length, &r.bytes)) RelayTunnel(server, conn.sock, &r.bytes);
    }
  } else {
    const uint32_t opened = static_cast<uint32_t>(std::strlen(kTunnelOpen));
    if (SendData(conn.sock, kTunnelOpen, opened) == static_cast<int>(opened)) {
      StatsBytesOut(opened);
      if (SendEarlyData(server, early, early_length, &r.bytes)) RelayTunnel(server, conn.sock, &r.bytes);
    }
  }
  GWfree(early);
  CloseSocketGracefully(server);
  ProxyProgress(conn, "Done proxy request");
}
