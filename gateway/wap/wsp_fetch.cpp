// Content fetch of a WSP method: local files, host rules, the connection
// (direct, upstream proxy, CONNECT tunnel, TLS), the request and the response.
// Runs on the request's WDP worker; no lock of its own.
#include "gateway/wap/wsp_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/core/connect_only.h"
#include "gateway/core/heap.h"
#include "gateway/core/http_response_reader.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/tls.h"
#include "gateway/core/url_authority.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/wap/wsp_request.h"
#include "platform/ascii_case.h"
#include "platform/content_types.h"
#include "platform/program_dir.h"
#include "platform/sockets.h"

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
constexpr size_t kConnectErrorSize = 1024;

void SetError(WSPMethodRequest& r, const std::string& text, uint16_t status = 0) {
  r.error_text = text.substr(0, kWSPErrorTextMax);
  if (status) r.status = status;
}

// A host name that may stand in the request: no control byte, blank or DEL.
bool IsCleanHost(const std::string& host) {
  for (unsigned char c : host)
    if (c < 0x21 || c == 0x7F) return false;
  return true;
}

// The socket and TLS connection of one fetch, closed whatever happens.
class Connection {
 public:
  Connection() : sock_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Connection() {
    SSLFree(tls_);
    if (sock_ >= 0) close(sock_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int sock() const { return sock_; }
  SSLConnection* tls() const { return tls_; }
  void set_tls(SSLConnection* tls) { tls_ = tls; }

  // Sends all of data (over TLS once it is there) -> false on failure.
  bool Send(std::string_view data) {
    if (data.empty()) return true;
    if (tls_) return SSLWriteData(tls_, data.data(), static_cast<int>(data.size())) > 0;
    return plat::SendAll(sock_, data.data(), data.size());
  }

 private:
  int sock_;
  SSLConnection* tls_ = nullptr;
};

// One whole response read from the connection into out; false when none came.
bool ReadResponse(Connection& c, bool head, std::string& out) {
  char* response = nullptr;
  const size_t length = HttpResponseWait(c.tls(), c.sock(), &response, head ? 1 : 0);
  if (length == 0 || !response) {
    GWfree(response);
    return false;
  }
  out.assign(response, length);
  GWfree(response);
  return true;
}

// Connects to the upstream proxy (and through it, for https, opens the
// tunnel) or to the host itself (restricted: to no address of this host), then
// TLS for https -> false with the error set.
bool Open(WSPMethodRequest& r, Connection& c, const GatewaySettings& settings, bool upstream, bool restricted) {
  const std::string unable = "Error: Unable to connect to server " + r.host;
  if (c.sock() < 0) {
    SetError(r, unable);
    return false;
  }
  char error[kConnectErrorSize] = {};
  if (upstream) {
    char proxy_host[kHostSize] = {};
    uint16_t proxy_port = 0;
    ParseHostPortPath(settings.HTTPProxy.c_str(), proxy_host, &proxy_port, nullptr, nullptr);
    if (proxy_port == 0) proxy_port = kHttpPort;
    if (!ConnectToServer(c.sock(), proxy_host, proxy_port, error, sizeof error)) {
      SetError(r, error[0] ? error : unable);
      return false;
    }
    if (r.https) {
      std::string tunnel = "CONNECT " + r.host + ":" + std::to_string(r.port) + " HTTP/" +
                           (settings.UseHttp11 ? "1.1" : "1.0") + "\r\n";
      if (!settings.UpstreamProxyAuthorization.empty()) tunnel += settings.UpstreamProxyAuthorization + "\r\n";
      char phone[INET_ADDRSTRLEN] = {};
      FormatIPAddress(&r.packet->peer, phone, sizeof phone);
      tunnel += std::string("X-WAP-Client-IP: ") + phone + ":" +
                std::to_string(ntohs(r.packet->peer.sin_port)) + "\r\n\r\n";
      WriteDebugLog(WSPRequestForLog(tunnel).c_str());
      std::string answer;
      if (!c.Send(tunnel) || !ReadResponse(c, true, answer)) {
        SetError(r, unable);
        return false;
      }
      WriteDebugLog(answer.c_str());
    }
  } else if (restricted) {
    int refused = 0;
    if (!ConnectToServerElsewhere(c.sock(), r.host.c_str(), r.port, &refused, error, sizeof error)) {
      if (refused) {
        SetError(r, "Error: Connection not allowed to server " + r.host, 403);
      } else {
        SetError(r, error[0] ? error : unable);
      }
      return false;
    }
  } else if (!ConnectToServer(c.sock(), r.host.c_str(), r.port, error, sizeof error)) {
    SetError(r, error[0] ? error : unable);
    return false;
  }
  if (r.https) {
    SSLConnection* tls = SSLConnect(c.sock(), r.host.c_str());
    if (!tls) {
      WriteDebugLog("SSL/TLS Error");
      SetError(r, "SSL/TLS Error");
      return false;
    }
    c.set_tls(tls);
  }
  return true;
}

void FetchRemote(WSPMethodRequest& r) {
  const auto settings = Settings();
  if (!IsCleanHost(r.host)) {
    SetError(r, "Error: Unable to connect to server " + r.host);
    return;
  }
  WSPRequestIdentity identity;
  if (!ProcessMode().WDPOnly) {
    identity = WSPGetRequestIdentity(r);
    if (CheckBlockedHost(r.host.c_str())) {
      SetError(r, "Error: Connection not allowed to server " + r.host, 403);
      return;
    }
  }
  const int gateway_socket = r.packet && r.packet->socket ? r.packet->socket->fd() : -1;
  if (CheckMsisdnConnectOnly(gateway_socket, &r.packet->peer) && !identity.include_msisdn) {
    SetError(r, "Error: Connection not allowed to server " + r.host, 403);
    return;
  }
  if (r.https && !r.packet->wtls && !settings->AllowHttpsWithoutWtls) {
    SetError(r, "Error: Unable to connect to server " + r.host);
    return;
  }
  const bool upstream = !settings->HTTPProxy.empty();
  // A phone reaches no service of this host (its own WML folder is the host
  // "local"); a client on this host keeps every destination.
  const bool restricted = r.packet && !IsLoopbackClient(r.packet->peer);
  if (restricted && upstream && HostIsThisHost(r.host.c_str())) {
    SetError(r, "Error: Connection not allowed to server " + r.host, 403);
    return;
  }
  Connection connection;
  if (!Open(r, connection, *settings, upstream, restricted)) return;
  // The server this request's identity goes to is known by address from now
  // on: the one dialled, or, through the upstream, the host's addresses as
  // looked up here (the upstream resolves on its own).
  if (identity.include_msisdn || identity.custom_hhe || identity.include_hhe) {
    if (upstream) {
      KeepIdentityServerHost(r.host.c_str());
    } else {
      KeepIdentityServerPeer(connection.sock());
    }
  }

  const std::string request = WSPBuildRequest(r, identity, upstream && !r.https);
  WriteDebugLog(WSPRequestForLog(request).c_str());
  bool sent = connection.Send(request);
  if (sent && r.type == kWSPMethodPost && r.body_length > 0) {
    const std::string body(reinterpret_cast<const char*>(r.body), r.body_length);
    WriteDebugLog(body.c_str());
    sent = connection.Send(body);
  }
  if (!sent || !ReadResponse(connection, r.type == kWSPMethodHead, r.response)) {
    r.response.clear();
    SetError(r, "Error: Timeout waiting for response from server " + r.host);
    return;
  }
  r.has_response = true;
}

}  // namespace

std::string WSPLocalContentDirectory() { return plat::ProgramDir() + "WML"; }

std::optional<std::string> WSPLocalFilePath(const std::string& directory, std::string_view url_path) {
  std::string whole = (directory + std::string(url_path)).substr(0, kWSPLocalPathMax);
  if (whole.size() < directory.size()) return std::nullopt;  // the folder itself was cut
  const std::string_view rest = std::string_view(whole).substr(directory.size());
  std::vector<std::string_view> steps;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view step = rest.substr(start, end - start);
    if (step == "..") {
      if (steps.empty()) return std::nullopt;  // above the folder
      steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  std::string path = directory;
  for (std::string_view step : steps) {
    path += '/';
    path.append(step);
  }
  return path;
}

std::string WSPLocalContentType(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = path.substr(dot);
  const std::string registered = plat::ContentTypeOfExtension(extension.substr(1));
  if (!registered.empty()) return registered;
  if (plat::EqualsNoCase(extension, ".wml")) return "text/vnd.wap.wml";
  if (plat::EqualsNoCase(extension, ".wbmp")) return "image/vnd.wap.wbmp";
  return "application/octet-stream";
}

std::optional<std::string> WSPLocalResponse(const std::string& directory, std::string_view url_path) {
  static const std::string kNotFound = "HTTP/1.0 404 Not Found\r\nContent-length: 0\r\n\r\n";
  const std::optional<std::string> path = WSPLocalFilePath(directory, url_path);
  if (!path) return kNotFound;
  // Non-blocking, so that a FIFO cannot hold the worker; only regular files count.
  const int fd = open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kNotFound;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return kNotFound;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  char head[128];
  snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-length: %u\r\nContent-type: ",
           static_cast<unsigned>(bytes.size()));
  return head + WSPLocalContentType(*path) + "\r\n\r\n" + bytes;
}

void WSPFetchContent(WSPMethodRequest& r) {
  r.https = plat::StartsWithNoCase(r.url, "https://");
  const char* rest = r.url.c_str() + (r.https ? 8 : 7);
  // The host is read once; every check below and the request sent are made
  // of what was read (the path and query as the phone wrote them, without a
  // fragment).
  UrlAuthority authority;
  if (!ReadUrlAuthority(rest, &authority) || authority.host[0] == '[') {
    // Answered as a host that cannot be reached: an error card naming the
    // host as written (up to its port).
    std::string_view written(rest, std::strcspn(rest, "/?#"));
    const size_t at = written.rfind('@');
    if (at != std::string_view::npos) written.remove_prefix(at + 1);
    SetError(r, "Error: Unable to connect to server " + std::string(written.substr(0, written.find(':'))));
    return;
  }
  // A fragment is no part of the request: it never leaves.
  std::string_view after(rest + authority.end);
  after = after.substr(0, after.find('#'));
  r.path = after.empty() || after[0] != '/' ? "/" + std::string(after) : std::string(after);
  r.host = authority.host;
  r.user = authority.user;
  r.password = authority.password;
  r.port = authority.port ? authority.port : (r.https ? kHttpsPort : kHttpPort);
  DebugLogf("RetrieveURL:  Connecting to host %s:%u%s", r.host.c_str(), static_cast<unsigned>(r.port),
            Settings()->HTTPProxy.empty() ? "" : " (via proxy)");

  if (plat::EqualsNoCase(r.host, "local")) {
    std::optional<std::string> response = WSPLocalResponse(WSPLocalContentDirectory(), r.path);
    // A Head gets the file's header block alone, as a server would answer it.
    if (response && r.type == kWSPMethodHead) response->resize(HttpHeaderLength(response->c_str()));
    if (response) {
      r.response = std::move(*response);
      r.has_response = true;
    }
    return;
  }
  FetchRemote(r);
}
