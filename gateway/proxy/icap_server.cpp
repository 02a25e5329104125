// ICAP server and MSISDN query request. Runs on connection threads; reads the
// settings snapshots once per request; RadiusGetSubscriberInfo takes the
// directory's bucket locks and the host checks their lists' locks, each
// released before the next is taken. The copy of an encapsulated request
// header is bounded by its Encapsulated offset, which the reader has already
// held to the header cap and to the bytes received. Identity is decided on the
// host the encapsulated request goes to: an absolute-form request line's
// authority, else its Host line; two Host lines that differ get 400.
#include "gateway/proxy/icap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/core/address_patterns.h"
#include "gateway/core/heap.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/stats.h"
#include "gateway/core/text_util.h"
#include "gateway/core/url_authority.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "gateway/proxy/identity_headers.h"
#include "gateway/proxy/listeners.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/own_answers.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/socket_util.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"

namespace {

constexpr const char* kIcapOk = "ICAP/1.0 200 OK\r\n";
constexpr const char* kOptionsTail = "Methods: REQMOD\r\nEncapsulated: null-body=0\r\n\r\n";
constexpr const char* kIcapForbidden = "ICAP/1.0 403 Forbidden\r\n\r\n";
constexpr const char* kIcapMethodNotAllowed = "ICAP/1.0 405 Method Not Allowed\r\n\r\n";
constexpr const char* kIcapHostBadRequest = "ICAP/1.0 400 Bad Request - Conflicting or Invalid Host\r\n\r\n";
constexpr const char* kCliPageStatus = "HTTP/1.1 403 Forbidden\r\n";
constexpr const char* kCliPageCache = "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n";
constexpr const char* kCliPageText = "User identification unavailable.\r\n\r\nPlease disconnect and try again later.";
constexpr const char* kMsisdnQueryPrefix = "/msisdn?ip=";
constexpr size_t kConnectionValueMax = 1023;
// A request body up to this size goes out in the same send as the header.
constexpr uint32_t kBodyInOneSend = 16384;

std::string Header(const char* message, const char* name, size_t most) {
  std::vector<char> value(most + 1);
  HttpGetHeader(message, name, value.data(), value.size());
  return value.data();
}

std::string DateLine() {
  char line[96] = "";
  AddDateHeader(line, sizeof line);
  return line;
}

// A GWmalloc block freed on scope exit; InsertHeader may replace it.
struct HeapBlock {
  char* data = nullptr;
  uint32_t length = 0;
  HeapBlock() = default;
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  ~HeapBlock() { GWfree(data); }
};

// Answers with a fixed text, written to the debug log and counted.
void SendCounted(int sock, const char* answer) {
  WriteDebugLog(answer);
  const int sent = SendString(sock, answer);
  if (sent > 0) StatsBytesOut(static_cast<uint32_t>(sent));
}

// The number after "-body=" of the Encapsulated value: 1 with *offset set,
// 0 when it is missing, starts with anything but a digit 1 to 9, or exceeds
// the header cap.
int EncapsulatedOffset(const char* message, uint32_t* offset) {
  const std::string value = Header(message, "Encapsulated:", kIcapEncapsulatedMax);
  const char* body = StrIStr(value.c_str(), "-body=");
  if (!body) return 0;
  const char* p = body + 6;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '1' || *p > '9') return 0;
  uint32_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<uint32_t>(*p - '0');
    if (n > kProxyHeaderMax) return 0;
  }
  *offset = n;
  return 1;
}

// The subscriber of the X-Client-IP address: one lookup, or with
// RadiusRequireCLI lookups each millisecond until a number comes or
// kIcapCLIWaitMs have passed since the first.
SubscriberInfo LookUpSubscriber(const std::string& address, bool require_cli) {
  SubscriberInfo subscriber;
  if (address.empty()) return subscriber;
  const uint32_t start = plat::TickMs();
  RadiusGetSubscriberInfo(address.c_str(), subscriber);
  while (require_cli && subscriber.MSISDN.empty() && plat::TickMs() - start < kIcapCLIWaitMs) {
    plat::SleepMs(kIcapCLIPauseMs);
    RadiusGetSubscriberInfo(address.c_str(), subscriber);
  }
  return subscriber;
}

// Sends answer, then (when not already in it) the body bytes; writes the
// whole to the debug log without third parties' credentials and cookies.
void SendReqmodAnswer(int sock, std::string answer, const char* body, uint32_t body_length) {
  const bool together = body_length <= kBodyInOneSend;
  if (together) answer.append(body, body_length);
  if (DebugOn()) {
    std::string logged = answer;
    if (!together) logged.append(body, body_length < kDebugMessageMax ? body_length : kDebugMessageMax);
    WriteDebugLog(IcapTextForLog(logged.data(), logged.size()).c_str());
  }
  if (SendData(sock, answer.data(), static_cast<uint32_t>(answer.size())) < 0) return;
  if (!together) SendData(sock, body, body_length);
}

bool IsAddressChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The text after "scheme://" when the request line's target is in absolute
// form (a scheme of a letter, then letters, digits, '+', '-' or '.'), else
// empty with *absolute false.
std::string_view AbsoluteTarget(std::string_view line, bool* absolute) {
  *absolute = false;
  const size_t blank = line.find_first_of(" \t");
  if (blank == std::string_view::npos) return {};
  std::string_view target = line.substr(blank);
  while (!target.empty() && IsBlank(target.front())) target.remove_prefix(1);
  target = target.substr(0, target.find_first_of(" \t"));
  const size_t mark = target.find("://");
  if (mark == std::string_view::npos || mark == 0) return {};
  for (size_t i = 0; i < mark; ++i) {
    const char c = target[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
  }
  *absolute = true;
  return target.substr(mark + 3);
}

// The host that decides identity for the encapsulated request header
// (NUL-terminated): with an absolute-form request line the host of its
// authority, which is where the request goes (a Host line is then ignored);
// otherwise the first Host line's host, as the proxy road reads it. false
// (answer 400) when two Host lines differ, or when an absolute-form
// authority cannot be read or holds a '\'.
bool RequestHost(const char* header, std::string* host) {
  const std::string_view text(header);
  const size_t first_end = text.find('\n');
  const std::string_view line = text.substr(0, first_end);
  // Host lines: a request that names two different hosts is not guessed at.
  std::string_view first_host;
  bool have_host = false;
  for (size_t at = first_end; at != std::string_view::npos && at + 1 < text.size();) {
    const size_t start = at + 1;
    at = text.find('\n', start);
    const std::string_view field = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (field.empty() || field == "\r") break;  // the end of the header block
    constexpr std::string_view kHost = "Host:";
    if (field.size() < kHost.size() || !plat::EqualsNoCase(field.substr(0, kHost.size()), kHost)) continue;
    const std::string_view value = Trimmed(field.substr(kHost.size()));
    if (!have_host) {
      first_host = value;
      have_host = true;
    } else if (!plat::EqualsNoCase(value, first_host)) {
      return false;
    }
  }
  bool absolute = false;
  const std::string_view target = AbsoluteTarget(Trimmed(line), &absolute);
  if (absolute) {
    // A '\' in the authority ends it for URL readers that take it for '/'
    // (so "http://a\@b/" goes to a there): no one host is named.
    if (target.substr(0, target.find_first_of("/?#")).find('\\') != std::string_view::npos) return false;
    UrlAuthority authority;
    if (!ReadUrlAuthority(target, &authority)) return false;
    *host = authority.host;
    return true;
  }
  char name[kProxyHostSize] = "";
  uint16_t port = 0;
  ParseHostPort(Header(header, "Host:", kIcapHostMax).c_str(), name, &port, nullptr, nullptr);
  *host = name;
  return true;
}

}  // namespace

int BuildReqmodAnswer(const char* request, uint32_t length, std::string* answer, uint32_t* body_at) {
  const uint32_t icap_header = HeaderBlockEnd(request);
  uint32_t n = 0;
  if (icap_header == 0 || icap_header > length || !EncapsulatedOffset(request, &n) || n > length - icap_header)
    return 0;
  if (std::memchr(request + icap_header, '\0', n) != nullptr) return 0;
  HeapBlock copy;
  copy.data = static_cast<char*>(GWmalloc(n + kIcapCopySlack));
  if (!copy.data) return -1;
  std::memcpy(copy.data, request + icap_header, n);
  copy.data[n] = '\0';
  copy.length = n;
  std::string host;
  if (!RequestHost(copy.data, &host)) return 2;

  const bool require_cli = GetRadiusSettings()->RadiusRequireCLI != 0;
  const std::string client_ip = Header(request, "X-Client-IP:", kIcapClientIpMax);
  IdentityInputs in;
  in.forwarded = false;
  in.subscriber = LookUpSubscriber(client_ip, require_cli);
  in.subscriber_address = client_ip;

  in.include_msisdn = CheckIncludeMSISDNForDomain(host.c_str());
  in.custom_hhe = CheckCustomHHEForDomain(host.c_str(), in.custom_entry);
  in.include_hhe = CheckIncludeHHEForDomain(host.c_str());
  AddIdentityHeaders(&copy.data, &copy.length, in);

  const std::string date = DateLine();
  if (!require_cli || !in.subscriber.MSISDN.empty()) {
    *body_at = icap_header + n;
    char encapsulated[96];
    snprintf(encapsulated, sizeof encapsulated, "Encapsulated: req-hdr=0, %s=%u\r\n\r\n",
             length > *body_at ? "req-body" : "null-body", static_cast<unsigned>(copy.length));
    *answer = kIcapOk + date + kIcapISTag + encapsulated;
    answer->append(copy.data, copy.length);
    return 1;
  }

  // No number for the subscriber: an HTTP 403 page in place of the request.
  *body_at = length;
  const size_t text_length = std::strlen(kCliPageText);
  char length_line[64];
  snprintf(length_line, sizeof length_line, "Content-Length: %u\r\n", static_cast<unsigned>(text_length));
  const std::string page = kCliPageStatus + date + kCliPageCache + length_line + "Content-Type: text/plain\r\n\r\n";
  char encapsulated[96];
  snprintf(encapsulated, sizeof encapsulated, "Encapsulated: res-hdr=0, res-body=%u\r\n\r\n",
           static_cast<unsigned>(page.size()));
  char chunk_size[16];
  snprintf(chunk_size, sizeof chunk_size, "%X\r\n", static_cast<unsigned>(text_length));
  *answer = kIcapOk + date + kIcapISTag + encapsulated + page + chunk_size + kCliPageText + "\r\n0\r\n\r\n";
  return 1;
}

int IcapListenerConnection(int sock) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) return 0;
  const uint16_t port = ProxyListenerPort(kIcapListener);
  return port != 0 && ntohs(local.sin_port) == port ? 1 : 0;
}

void IcapServeRequest(HttpProxyConnection& conn, HttpProxyRequest& r) {
  if (StrIStr(Header(r.buffer, "Connection:", kConnectionValueMax).c_str(), "Close")) conn.keep_alive = 0;
  if (plat::EqualsNoCase(r.method, "OPTIONS")) {
    const std::string answer = kIcapOk + DateLine() + kIcapISTag + kOptionsTail;
    SendCounted(conn.sock, answer.c_str());
    return;
  }
  if (plat::EqualsNoCase(r.method, "REQMOD")) {
    // Identity goes only to the ICAP clients that reach the ICAP port: a
    // phone on a proxy port must not learn another subscriber's number.
    if (!IcapListenerConnection(conn.sock)) {
      SendCounted(conn.sock, kIcapForbidden);
      return;
    }
    std::string answer;
    uint32_t body_at = 0;
    const int built = BuildReqmodAnswer(r.buffer, r.length, &answer, &body_at);
    if (built == 0) SendCounted(conn.sock, kIcapBadRequest);
    if (built == 2) SendCounted(conn.sock, kIcapHostBadRequest);
    if (built == 1) SendReqmodAnswer(conn.sock, std::move(answer), r.buffer + body_at, r.length - body_at);
    return;
  }
  SendCounted(conn.sock, kIcapMethodNotAllowed);
}

int MsisdnQueryAllowed(const char* client) {
  const std::shared_ptr<const ProxySettings> settings = ProxySettingsNow();
  const char* list = settings->MSISDNQueryIPAddressList.c_str();
  if (*list == '\0') return 0;
  return MatchAddressPatternList(list, client ? client : "");
}

void MsisdnQueryAnswer(HttpProxyConnection& conn, HttpProxyRequest& r) {
  std::string address;
  const size_t prefix = std::strlen(kMsisdnQueryPrefix);
  for (size_t i = prefix; i < r.url.size() && address.size() < kMsisdnQueryAddressMax && IsAddressChar(r.url[i]); ++i)
    address += r.url[i];
  SubscriberInfo subscriber;
  RadiusGetSubscriberInfo(address.c_str(), subscriber);

  r.server_keep_alive = 0;
  if (r.http10) conn.keep_alive = 0;
  const char* status = "404 Subscriber Not Found";
  std::string body = "X-MSISDN: \r\n";
  const std::string msisdn = SingleLine(subscriber.MSISDN);
  if (!msisdn.empty()) {
    status = "200 OK";
    body = "X-MSISDN: " + msisdn + "\r\n";
    const std::pair<const char*, const std::string*> values[] = {
        {"X-WAP-3GPP-IMSI: ", &subscriber.Imsi},
        {"X-WAP-3GPP-SGSN-MCC-MNC: ", &subscriber.SgsnMccMnc},
        {"X-WAP-3GPP-SGSN-ADDRESS: ", &subscriber.SgsnAddress},
        {"X-WAP-3GPP-RAT-TYPE: ", &subscriber.RatType},
    };
    for (const auto& [name, value] : values) {
      const std::string line = SingleLine(*value);
      if (!line.empty()) body += name + line + "\r\n";
    }
  }
  char head[160];
  snprintf(head, sizeof head, "%s %s\r\n%sContent-type: text/plain\r\nContent-length: %u\r\n\r\n",
           r.http10 ? "HTTP/1.0" : "HTTP/1.1", status, conn.keep_alive ? "" : kConnectionClose,
           static_cast<unsigned>(body.size()));
  const std::string answer = head + body;
  WriteDebugLog(answer.c_str());
  SendData(conn.sock, answer.data(), static_cast<uint32_t>(answer.size()));
}
