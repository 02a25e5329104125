// RetrieveURL: GET over HTTP or HTTPS with Basic credentials from the URL,
// redirects followed up to the depth limit, and one kept-alive connection
// taken from and handed back to the caller. URL user information never
// reaches the debug log (its password is shown as "***"), and credentials
// follow a redirect only to the same host and never from https down to http.
// A redirect from a server elsewhere never leads to this host's addresses.
// Any thread; no shared state; the debug log takes LogLock.
#include "gateway/core/http_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/core/base64.h"
#include "gateway/core/heap.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/tls.h"
#include "platform/ascii_case.h"
#include "platform/ini_file.h"
#include "platform/sockets.h"

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kSchemeMark = "://";
constexpr size_t kHeaderValueSize = 1024;

bool HasControl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 32) return true;
  return false;
}

// The parts of a URL after its scheme.
struct UrlParts {
  bool https = false;
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string path;  // after the first "/", without it
};

// Splits url ("http://" or "https://" first) into its parts.
UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  parts.https = plat::StartsWithNoCase(url, kHttps);
  std::string_view rest = url.substr(parts.https ? kHttps.size() : kHttp.size());
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash + 1));
  std::string_view hostpart = rest.substr(0, slash);
  const size_t at = hostpart.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = hostpart.substr(0, at);
    const size_t colon = userinfo.find(':');
    parts.user = std::string(userinfo.substr(0, colon).substr(0, kUrlUserMax));
    if (colon != std::string_view::npos) parts.password = std::string(userinfo.substr(colon + 1).substr(0, kUrlUserMax));
    hostpart.remove_prefix(at + 1);
  }
  const size_t colon = hostpart.find(':');
  parts.host = std::string(hostpart.substr(0, colon));
  uint32_t port = 0;
  if (colon != std::string_view::npos) {
    for (size_t i = colon + 1; i < hostpart.size() && hostpart[i] >= '0' && hostpart[i] <= '9'; ++i) {
      port = port * 10 + static_cast<uint32_t>(hostpart[i] - '0');
      if (port > UINT16_MAX) {
        port = 0;
        break;
      }
    }
  }
  parts.port = port != 0 ? static_cast<uint16_t>(port) : (parts.https ? kHttpsPort : kHttpPort);
  return parts;
}

// The URL as RetrieveURL reads it: "http://" put in front when it has no
// "://", at most kRetrieveUrlMax characters, trailing blanks and controls cut.
std::string NormalizedUrl(const char* url) {
  std::string copy = url ? url : "";
  if (copy.find(kSchemeMark) == std::string::npos) copy.insert(0, kHttp);
  if (copy.size() > kRetrieveUrlMax) copy.resize(kRetrieveUrlMax);
  while (!copy.empty() && static_cast<unsigned char>(copy.back()) <= 32) copy.pop_back();
  return copy;
}

bool KnownScheme(std::string_view url) {
  return plat::StartsWithNoCase(url, kHttp) || plat::StartsWithNoCase(url, kHttps);
}

// "scheme://host:port" of the parts, the host in lower case.
std::string OriginOf(const UrlParts& parts) {
  std::string host = parts.host;
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::string(parts.https ? kHttps : kHttp) + host + ":" + std::to_string(parts.port);
}

// The URL as the debug log may show it: the password of its user
// information replaced by "***".
std::string MaskedUrl(std::string url) {
  const size_t mark = url.find(kSchemeMark);
  const size_t host = mark == std::string::npos ? 0 : mark + kSchemeMark.size();
  size_t end = url.find('/', host);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < host) return url;
  const size_t colon = url.find(':', host);
  if (colon == std::string::npos || colon > at) return url;
  url.replace(colon + 1, at - colon - 1, "***");
  return url;
}

void SetError(char* error, size_t size, const char* text) {
  if (error && size > 0) snprintf(error, size, "%s", text);
}

// The target of a redirect response: the Location value after its blanks, up
// to the first character of code 32 or less, at most kRetrieveUrlMax.
std::string RedirectTarget(const char* response) {
  char value[kRetrieveUrlMax + 2];
  HttpGetHeader(response, "Location:", value, sizeof value);
  size_t n = 0;
  while (n < kRetrieveUrlMax && static_cast<unsigned char>(value[n]) > 32) ++n;
  return std::string(value, n);
}

// Puts "user:password@" in front of the target's host when the target stays
// on host and does not leave https for http.
void CarryCredentials(std::string& target, const UrlParts& from) {
  const size_t mark = target.find(kSchemeMark);
  const size_t host_start = mark == std::string::npos ? 0 : mark + kSchemeMark.size();
  const bool target_https = mark != std::string::npos && plat::StartsWithNoCase(target, kHttps);
  std::string_view host = std::string_view(target).substr(host_start);
  host = host.substr(0, host.find('/'));
  if (host.find('@') != std::string_view::npos) return;
  host = host.substr(0, host.find(':'));
  if (!plat::EqualsNoCase(host, from.host)) return;
  if (from.https && !target_https) return;
  WriteDebugLog("RetrieveURL: Re-using Authorization header on redirect request");
  target.insert(host_start, from.user + ":" + from.password + "@");
}

// Sends all of request over the socket or the secure connection.
bool SendRequest(int sock, SSLConnection* connection, const std::string& request) {
  if (connection) return SSLWriteData(connection, request.data(), static_cast<int>(request.size())) > 0;
  return plat::SendAll(sock, request.data(), request.size());
}

// The connection of one request: closed and freed at the end unless it was
// handed back to the caller.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  void Adopt(int sock, SSLConnection* tls) {
    Close();
    sock_ = sock;
    tls_ = tls;
  }
  void SetTls(SSLConnection* tls) { tls_ = tls; }
  void Close() {
    SSLFree(tls_);
    tls_ = nullptr;
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }
  void HandBack(int* sock, SSLConnection** tls) {
    *sock = sock_;
    if (tls) *tls = tls_;
    sock_ = -1;
    tls_ = nullptr;
  }
  int sock() const { return sock_; }
  SSLConnection* tls() const { return tls_; }

 private:
  int sock_ = -1;
  SSLConnection* tls_ = nullptr;
};

// Opens a new connection to the URL's host, with elsewhere_only to none of
// this host's addresses (the addresses dialled are the ones checked) -> false
// with the reason written.
bool OpenConnection(const UrlParts& url, bool elsewhere_only, Connection& connection, char* error, size_t errorSize) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  connection.Adopt(sock, nullptr);
  int refused = 0;
  char refusal[256] = "";
  const int connected = elsewhere_only
                            ? ConnectToServerElsewhere(sock, url.host.c_str(), url.port, &refused, refusal, sizeof refusal)
                            : ConnectToServer(sock, url.host.c_str(), url.port, nullptr, 0);
  if (!connected) {
    const std::string text = "HTTP Connection failed for " + url.host;
    WriteDebugLog(text.c_str());
    SetError(error, errorSize, refused ? refusal : text.c_str());
    connection.Close();
    return false;
  }
  if (url.https) {
    SSLConnection* tls = SSLConnect(sock, url.host.c_str());
    if (!tls) {
      WriteDebugLog("SSL/TLS Error");
      SetError(error, errorSize, "SSL/TLS Error");
      connection.Close();
      return false;
    }
    connection.SetTls(tls);
    WriteDebugLog("RetrieveURL: Using SSL");
  }
  return true;
}

std::string BuildRequest(const UrlParts& url, bool keep_alive) {
  std::string request = "GET /" + url.path + " HTTP/1.1\r\nAccept: */*\r\n";
  if (!keep_alive) request += "Connection: close\r\n";
  if (!url.user.empty() || !url.password.empty())
    request += "Authorization: Basic " + Base64EncodeText(url.user + ":" + url.password) + "\r\n";
  request += "Host: " + url.host;
  if (url.port != (url.https ? kHttpsPort : kHttpPort)) request += ":" + std::to_string(url.port);
  request += "\r\n\r\n";
  return request;
}

// Status digit: the first character after the first blank (and its run).
char StatusDigit(const char* response) {
  const char* blank = std::strchr(response, ' ');
  if (!blank) return '\0';
  while (*blank == ' ') ++blank;
  return *blank;
}

void TakeParts(const char* response, size_t length, char* contentType, size_t* headerLength, size_t* bodyLength) {
  size_t header = HttpHeaderLength(response);
  if (header > length) header = length;
  if (headerLength) *headerLength = header;
  if (bodyLength) *bodyLength = length - header;
  if (contentType) HttpGetHeader(response, "Content-Type:", contentType, kContentTypeSize);
}

// RetrieveURL; with elsewhere_only (a redirect sent by a server that is not
// on this host), no address of this host is connected to.
int Retrieve(const char* url, char** response, char* contentType, size_t* headerLength, size_t* bodyLength, int depth,
             int acceptErrors, int* keptSocket, SSLConnection** keptConnection, char* errorText, size_t errorSize,
             std::string* keptOrigin, bool elsewhere_only) {
  if (contentType) contentType[0] = '\0';
  if (headerLength) *headerLength = 0;
  if (bodyLength) *bodyLength = 0;
  if (errorText && errorSize > 0) errorText[0] = '\0';
  if (!response) return 0;

  const std::string copy = NormalizedUrl(url);
  // Control characters inside the URL would end the request line early and
  // add header lines of their own (and lines of the debug log): refused
  // before the URL is written anywhere.
  if (HasControl(copy)) {
    WriteDebugLog("RetrieveURL:  URL with control characters refused");
    return 0;
  }
  DebugLogf("Retrieving %s", MaskedUrl(copy).c_str());
  if (!KnownScheme(copy)) return 0;
  const UrlParts parts = SplitUrl(copy);
  const std::string origin = OriginOf(parts);
  // The origin the caller's kept connection was opened for; it is set again
  // only when a connection goes back.
  std::string kept_for;
  if (keptOrigin) kept_for.swap(*keptOrigin);

  // The caller's kept connection is taken for this request; it comes back
  // through the pointers only when the server keeps it open.
  Connection connection;
  bool reused = false;
  if (keptSocket && *keptSocket >= 0) {
    SSLConnection* kept_tls = keptConnection ? *keptConnection : nullptr;
    connection.Adopt(*keptSocket, kept_tls);
    *keptSocket = -1;
    if (keptConnection) *keptConnection = nullptr;
    // A kept connection is only good for a request to the scheme, host and
    // port it was opened for: another server's connection would take this
    // request (and its query values) to that server.
    const bool same_origin = kept_for == origin && (kept_tls != nullptr) == parts.https;
    if (same_origin && SocketAlive(connection.sock())) {
      WriteDebugLog("RetrieveURL: Using keep-alive socket");
      reused = true;
    } else {
      connection.Close();
      WriteDebugLog("RetrieveURL: Keep-alive socket failed, opening new connection");
    }
  }

  const std::string request = BuildRequest(parts, keptSocket != nullptr);
  char* buffer = nullptr;
  size_t length = 0;
  for (;;) {
    if (!reused && !OpenConnection(parts, elsewhere_only, connection, errorText, errorSize)) return 0;
    DebugLogf("Retrieving %s", parts.path.c_str());
    if (SendRequest(connection.sock(), connection.tls(), request))
      length = HttpResponseWait(connection.tls(), connection.sock(), &buffer, 0);
    if (length != 0 || !reused) break;
    connection.Close();
    WriteDebugLog("Keep-alive failed, opening new connection");
    reused = false;
  }

  if (length == 0) {
    WriteDebugLog("RetrieveURL: HTTP timeout error or invalid server response");
    SetError(errorText, errorSize, "HTTP timeout error or invalid server response");
    return 0;
  }
  *response = buffer;
  // Whether the server that answered is on this host, told by the address
  // the connection reached: a redirect from a server elsewhere may not lead
  // back to this host, where services may trust a request from the gateway.
  const bool from_this_host = PeerIsThisHost(connection.sock()) != 0;

  if (keptSocket && std::strncmp(buffer, "HTTP/1.1", 8) == 0 && (keptConnection || !connection.tls())) {
    char value[kHeaderValueSize];
    HttpGetHeader(buffer, "Connection:", value, sizeof value);
    if (!plat::StartsWithNoCase(value, "close")) {
      connection.HandBack(keptSocket, keptConnection);
      if (keptOrigin) *keptOrigin = origin;
      WriteDebugLog("Saving keep-alive socket");
    }
  }

  const char digit = StatusDigit(buffer);
  if (digit == '2') {
    WriteDebugLog("RetrieveURL: got success response");
    TakeParts(buffer, length, contentType, headerLength, bodyLength);
    return 1;
  }
  char location[kHeaderValueSize];
  HttpGetHeader(buffer, "Location:", location, sizeof location);
  if (digit == '3' && location[0] != '\0') {
    WriteDebugLog("RetrieveURL: got redirection response");
    std::string target = RedirectTarget(buffer);
    DebugLogf("%s", MaskedUrl(target).c_str());
    if (!parts.user.empty() || !parts.password.empty()) CarryCredentials(target, parts);
    if (depth + 1 >= kRedirectDepthLimit) return 0;
    connection.Close();
    GWfree(buffer);
    *response = nullptr;
    return Retrieve(target.c_str(), response, contentType, headerLength, bodyLength, depth + 1, acceptErrors, nullptr,
                    nullptr, errorText, errorSize, nullptr, !from_this_host);
  }
  if (digit >= '0' && digit <= '9' && acceptErrors) {
    WriteDebugLog("RetrieveURL: got http error response");
    TakeParts(buffer, length, contentType, headerLength, bodyLength);
    return 1;
  }
  const uint16_t status = HttpStatusCode(buffer, buffer + length);
  const std::string text =
      std::string("HTTP Response Error Code ") + (status != 0 ? std::to_string(status) : std::string("unknown"));
  WriteDebugLog(text.c_str());
  SetError(errorText, errorSize, text.c_str());
  return 0;
}

}  // namespace

int RetrieveURL(const char* url, char** response, char* contentType, size_t* headerLength, size_t* bodyLength,
                int depth, int acceptErrors, int* keptSocket, SSLConnection** keptConnection, char* errorText,
                size_t errorSize, std::string* keptOrigin) {
  return Retrieve(url, response, contentType, headerLength, bodyLength, depth, acceptErrors, keptSocket,
                  keptConnection, errorText, errorSize, keptOrigin, false);
}

std::string RetrieveURLOrigin(const char* url) {
  const std::string copy = NormalizedUrl(url);
  return KnownScheme(copy) ? OriginOf(SplitUrl(copy)) : std::string();
}
