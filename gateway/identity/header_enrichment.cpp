// Header-enrichment callbacks, their connection pool and the line rule of
// enrichment text. Callbacks hold no lock while they fetch; the pool lock
// (KeepAliveSocketPool, never destroyed) is held only around its list, and
// the directory bucket lock only while RadiusGetCustomHHE copies or stores.
#include "gateway/identity/header_enrichment.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "gateway/core/heap.h"
#include "gateway/core/http_client.h"
#include "gateway/core/process_state.h"
#include "gateway/core/tls.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "platform/ascii_case.h"
#include "platform/crit_sec.h"
#include "platform/ipv4.h"
#include "platform/no_destroy.h"

namespace {

// Header names take ASCII letters, digits, "-" and "_" only. HHEParseBody and HHEHeaderLineAllowed
// both use this test, so the parser and the filter agree on where a name ends.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Value bytes are printable ASCII (32 to 126). Tab, CR, LF, DEL and bytes above 127 are excluded,
// so a value can never start a new header line.
bool IsValueByte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 32 && u <= 126;
}

// Headers that decide how a request is framed, where it goes or what a
// proxy does with it: an enrichment service never sets them.
bool IsReservedName(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"Host",       "Content-Length", "Transfer-Encoding",
                                                   "Connection", "Keep-Alive",     "Upgrade",
                                                   "TE",         "Trailer",        "Expect",
                                                   "Via",        "Max-Forwards"};
  // Each reserved name is compared without regard to case, so "content-length" is refused like
  // "Content-Length".
  for (std::string_view r : kReserved)
    if (plat::EqualsNoCase(name, r)) return true;
  constexpr std::string_view kProxy = "Proxy-";
  // Only the first six characters are compared, so any name starting with "Proxy-", in any case,
  // is reserved. The size test keeps a shorter name such as "Prox" from matching.
  return name.size() >= kProxy.size() && plat::EqualsNoCase(name.substr(0, kProxy.size()), kProxy);
}

bool MustEncode(unsigned char c) {
  // Bytes 1 to 35 cover control bytes, space, '!', '"' and '#'. For example, space (32) becomes
  // "%20" and 0xE9 becomes "%E9", while 'A' stays as it is.
  if (c >= 1 && c <= 35) return true;
  if (c > 127) return true;
  switch (c) {
    case '%': case '&': case '*': case '+': case ',': case ';': case '<': case '>': case '?': case '\\':
      return true;
    default:
      return false;
  }
}

size_t FindNoCase(const std::string& text, std::string_view pattern, size_t from) {
  // An empty pattern finds nothing, so URLEncodeReplace with an empty placeholder leaves the URL
  // unchanged instead of looping.
  if (pattern.empty() || text.size() < pattern.size()) return std::string::npos;
  for (size_t i = from; i + pattern.size() <= text.size(); ++i)
    if (plat::EqualsNoCase(std::string_view(text).substr(i, pattern.size()), pattern)) return i;
  return std::string::npos;
}

void CloseConnection(int sock, SSLConnection* connection) {
  // The TLS state is freed before its socket is closed; a negative sock means no socket is held.
  SSLFree(connection);
  if (sock >= 0) close(sock);
}

struct KeptConnection {
  int sock = -1;
  SSLConnection* connection = nullptr;
  std::string origin;  // scheme://host:port it was opened for
};

// The pool's url and origin are set only by KeepAliveSocketPoolFor. PutKeepAliveSocket keeps a
// connection only when its origin equals this origin.
struct Pool {
  plat::CritSec lock;  // KeepAliveSocketPool
  std::deque<KeptConnection> kept;
  std::string url;     // the service URL the pool serves
  std::string origin;  // its RetrieveURLOrigin
};

// The pool is never destroyed, so a thread still calling back at process exit never takes a
// destroyed lock.
plat::NoDestroy<Pool> pool;

// A null value and an empty one both count as absent, so neither adds a parameter to the URL.
bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

// One callback: the fetch, the body's lines into out (kHHETextSize bytes).
int Callback(const char* domain_entry, const char* address, const char* msisdn, const char* user_name,
             const char* sgsn_mcc_mnc, const char* sgsn_address, const char* rat_type, const char* imsi, char* out) {
  const auto settings = GetRadiusSettings();
  // The early return leaves out untouched, as the header promises; every other path empties it
  // first.
  if (settings->HHECallbackURL.empty()) return 0;
  if (out != nullptr) out[0] = '\0';
  std::string result;
  try {
    const std::string url = HHEBuildCallbackURL(settings->HHECallbackURL, domain_entry, msisdn, user_name, address,
                                                sgsn_mcc_mnc, sgsn_address, rat_type, imsi);
    const bool keep_alive = settings->HHECallbackKeepAlive != 0;
    int sock = -1;
    SSLConnection* connection = nullptr;
    // The origin of the kept connection, in and out of RetrieveURL.
    std::string kept_origin;
    if (keep_alive) {
      // The pool is pointed at the current service URL before any connection is taken, so a change
      // of URL closes the old service's connections first.
      KeepAliveSocketPoolFor(settings->HHECallbackURL);
      const std::string origin = RetrieveURLOrigin(url.c_str());
      // kept_origin is set only when a pooled connection was handed out; a fresh fetch starts with
      // it empty.
      if (GetKeepAliveSocket(&sock, &connection, origin)) kept_origin = origin;
    }
    char* response = nullptr;
    size_t header_length = 0;
    size_t body_length = 0;
    char error[256];
    const int ok = RetrieveURL(url.c_str(), &response, nullptr, &header_length, &body_length, 0, 0,
                               keep_alive ? &sock : nullptr, keep_alive ? &connection : nullptr, error, sizeof error,
                               &kept_origin);
    // The body starts header_length bytes into the response, and only its lines, filtered by
    // HHEParseBody, become the result.
    if (ok && response != nullptr) result = HHEParseBody(std::string_view(response + header_length, body_length));
    // A connection goes back to the pool only when the answer gave at least one line. A failed or
    // empty answer closes it, and PutKeepAliveSocket still closes one whose origin is no longer
    // the pool's.
    if (!result.empty() && keep_alive && sock >= 0)
      PutKeepAliveSocket(sock, connection, kept_origin);
    else
      CloseConnection(sock, connection);
    GWfree(response);
  } catch (const std::bad_alloc&) {
    result.clear();
  }
  // HHEParseBody keeps the result at 497 characters or fewer, so this copy into the 500-byte out
  // is never cut.
  if (out != nullptr) snprintf(out, kHHETextSize, "%s", result.c_str());
  return result.empty() ? 0 : 1;
}

}  // namespace

void URLEncodeReplace(std::string& url, std::string_view placeholder, std::string_view value, size_t buffer_size) {
  try {
    std::string encoded;
    // Every byte grows to at most three ("%XX"), so one reservation is enough.
    encoded.reserve(value.size() * 3);
    static const char kHex[] = "0123456789ABCDEF";
    for (char ch : value) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (MustEncode(c)) {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 0x0F];
      } else {
        encoded += ch;
      }
    }
    // The work is done on a copy and swapped in at the end, so an allocation failure part-way
    // leaves url as it was.
    std::string work = url;
    for (size_t at = FindNoCase(work, placeholder, 0); at != std::string::npos;
         at = FindNoCase(work, placeholder, at + encoded.size()))
      work.replace(at, placeholder.size(), encoded);
    // A buffer_size of 0 means no cut; otherwise the result fits a NUL-terminated buffer of that
    // size.
    if (buffer_size > 0 && work.size() > buffer_size - 1) work.resize(buffer_size - 1);
    url.swap(work);
  } catch (const std::bad_alloc&) {
    // The URL stays as it was.
  }
}

std::string HHEBuildCallbackURL(const std::string& service_url, const char* domain_entry, const char* msisdn,
                                const char* user_name, const char* assigned_address, const char* sgsn_mcc_mnc,
                                const char* sgsn_address, const char* rat_type, const char* imsi) {
  std::string url = service_url;
  url += service_url.find('?') != std::string::npos ? "&" : "?";
  // CustomHHECallback passes "" for a null entry, so it still gets "Type=CustomHHE", and the empty
  // DomainName is then left out by Given.
  url += domain_entry != nullptr ? "Type=CustomHHE" : "Type=HHE";
  const std::pair<const char*, const char*> parameters[] = {
      {"&DomainName=", domain_entry},     {"&PhoneNumber=", msisdn},         {"&UserName=", user_name},
      {"&AssignedIP=", assigned_address}, {"&3GPP-SGSN-MCC-MNC=", sgsn_mcc_mnc},
      {"&3GPP-SGSN-ADDRESS=", sgsn_address}, {"&3GPP-RAT-TYPE=", rat_type}, {"&3GPP-IMSI=", imsi}};
  for (const auto& [name, value] : parameters) {
    if (!Given(value)) continue;
    // Each parameter is encoded on its own, so a value that holds the
    // placeholder text never receives the next parameter's value.
    std::string part = std::string(name) + kHHEPlaceholder;
    URLEncodeReplace(part, kHHEPlaceholder, value, kHHEUrlBufferSize);
    url += part;
  }
  // The pieces are cut one by one, so the joined URL is cut again to 16383 characters.
  if (url.size() > kHHEUrlBufferSize - 1) url.resize(kHHEUrlBufferSize - 1);
  return url;
}

// Example: "  X-Id: 42\r\nHost: a\r\nbad line" gives "X-Id: 42". "Host: a" is refused as reserved,
// and "bad line" ends parsing because ' ' follows its name.
std::string HHEParseBody(std::string_view body) {
  std::string result;
  size_t pos = 0;
  while (pos < body.size() && body[pos] == ' ') ++pos;
  while (pos < body.size()) {
    const size_t start = pos;
    while (pos < body.size() && IsNameChar(body[pos])) ++pos;
    // A line whose name is not followed by ':' stops the parse; no later line is read.
    if (pos >= body.size() || body[pos] != ':') break;
    ++pos;
    while (pos < body.size() && IsValueByte(body[pos])) ++pos;
    const std::string_view line = body.substr(start, pos - start);
    const bool clean = pos >= body.size() || body[pos] == '\r' || body[pos] == '\n';
    if (!clean) {
      // A line with another byte in it is no header line: left out whole.
      while (pos < body.size() && body[pos] != '\r' && body[pos] != '\n') ++pos;
    } else if (HHEHeaderLineAllowed(line) && line.size() + result.size() < kHHEResultLimit) {
      result.append(line);
      result += "\r\n";
    }
    while (pos < body.size() && static_cast<unsigned char>(body[pos]) <= 32) ++pos;
  }
  // Any non-empty result ends in CR LF and holds at least a name and ':', so only the final
  // separator is cut.
  if (result.size() > 2) result.resize(result.size() - 2);
  return result;
}

int HHECallback(const char* assigned_address, const char* msisdn, const char* user_name, const char* sgsn_mcc_mnc,
                const char* sgsn_address, const char* rat_type, const char* imsi, char* out) {
  return Callback(nullptr, assigned_address, msisdn, user_name, sgsn_mcc_mnc, sgsn_address, rat_type, imsi, out);
}

int CustomHHECallback(const char* domain_entry, const char* client_address, const char* msisdn,
                      const char* user_name, const char* sgsn_mcc_mnc, const char* sgsn_address, const char* rat_type,
                      const char* imsi, char* out) {
  return Callback(domain_entry ? domain_entry : "", client_address, msisdn, user_name, sgsn_mcc_mnc, sgsn_address,
                  rat_type, imsi, out);
}

int RadiusGetCustomHHE(const char* client_address, const char* entry, std::string& out) {
  out.clear();
  // A WDP-only instance answers 0 before parsing the address or reading the directory.
  if (ProcessMode().WDPOnly) return 0;
  in_addr parsed{};
  if (client_address == nullptr || entry == nullptr || !plat::ParseIPv4(client_address, &parsed)) return 0;
  const std::string prefix = std::string(entry) + "=";
  SubscriberInfo info;
  {
    // The first lock only copies the identity and any cached answer; the fetch below runs with no
    // directory lock held.
    RadiusSessionBucketLock lock(parsed.s_addr);
    RadiusSessionRecord* r = lock.Find(parsed.s_addr);
    if (r == nullptr) return 0;
    info.MSISDN = r->MSISDN;
    info.UserName = r->UserName;
    info.SgsnMccMnc = r->SgsnMccMnc.view();
    info.SgsnAddress = r->SgsnAddress.view();
    info.RatType = r->RatType.view();
    info.Imsi = r->Imsi.view();
    if (r->CustomHHE.size() >= prefix.size() &&
        plat::EqualsNoCase(std::string_view(r->CustomHHE).substr(0, prefix.size()), prefix)) {
      out = r->CustomHHE.substr(prefix.size());
    } else {
      // The record keeps one answer, so a cached answer for another entry is dropped and the
      // service is asked again.
      r->CustomHHE.clear();  // a cache for another entry
    }
  }
  if (!out.empty()) return 1;
  char value[kHHETextSize] = "";
  if (!CustomHHECallback(entry, client_address, info.MSISDN.c_str(), info.UserName.c_str(), info.SgsnMccMnc.c_str(),
                         info.SgsnAddress.c_str(), info.RatType.c_str(), info.Imsi.c_str(), value) ||
      value[0] == '\0')
    return 0;
  out = value;
  try {
    RadiusSessionBucketLock lock(parsed.s_addr);
    RadiusSessionRecord* r = lock.Find(parsed.s_addr);
    // The record is looked up again, because during the fetch it may have gone or passed to
    // another subscriber. The answer is stored only while its MSISDN is still the one that was
    // asked about.
    if (r != nullptr && plat::EqualsNoCase(r->MSISDN, info.MSISDN)) r->CustomHHE = prefix + out;
  } catch (const std::bad_alloc&) {
    // Not cached: the next request asks the service again.
  }
  return 1;
}

void PutKeepAliveSocket(int sock, SSLConnection* connection, const std::string& origin) {
  if (sock < 0) return;
  // The liveness check runs before the pool lock is taken, so the lock never waits on the socket.
  if (!SocketAlive(sock)) {
    CloseConnection(sock, connection);
    return;
  }
  try {
    KeptConnection kept{sock, connection, origin};
    {
      plat::CritSecLock lock(pool.value.lock);
      // A callback that began before the service URL changed brings back a
      // connection to the old service: it is not kept for the new one.
      if (!origin.empty() && origin == pool.value.origin) {
        pool.value.kept.push_back(std::move(kept));
        return;
      }
    }
  } catch (const std::bad_alloc&) {
  }
  // This is reached when the origin differs or the copy failed, and the connection is closed
  // outside the lock.
  CloseConnection(sock, connection);
}

int GetKeepAliveSocket(int* sock, SSLConnection** connection, const std::string& origin) {
  if (sock) *sock = -1;
  if (connection) *connection = nullptr;
  for (;;) {
    // Each turn takes the oldest entry under the lock and checks it after the lock is released. A
    // dead connection, or one for another origin, is closed, and the next entry is tried.
    KeptConnection head;
    {
      plat::CritSecLock lock(pool.value.lock);
      if (pool.value.kept.empty()) return 0;
      head = std::move(pool.value.kept.front());
      pool.value.kept.pop_front();
    }
    if (head.origin == origin && SocketAlive(head.sock)) {
      if (sock) *sock = head.sock;
      if (connection) *connection = head.connection;
      return 1;
    }
    CloseConnection(head.sock, head.connection);
  }
}

void KeepAliveSocketPoolFor(const std::string& url) {
  std::deque<KeptConnection> stale;
  {
    plat::CritSecLock lock(pool.value.lock);
    // The same URL keeps the pool as it is. A new one swaps the old list out and closes it after
    // the lock is released.
    if (pool.value.url == url) return;
    stale.swap(pool.value.kept);
    pool.value.url = url;
    pool.value.origin = url.empty() ? std::string() : RetrieveURLOrigin(url.c_str());
  }
  for (const KeptConnection& k : stale) CloseConnection(k.sock, k.connection);
}

size_t KeepAliveSocketPoolSize() {
  plat::CritSecLock lock(pool.value.lock);
  return pool.value.kept.size();
}

int HHEHeaderLineAllowed(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && IsNameChar(line[n])) ++n;
  // A line needs a non-empty name followed by ':'. The value may be empty, so "X-Id:" is allowed,
  // while ":x" and "X-Id" are not.
  if (n == 0 || n >= line.size() || line[n] != ':') return 0;
  for (size_t i = n + 1; i < line.size(); ++i)
    if (!IsValueByte(line[i])) return 0;
  return IsReservedName(line.substr(0, n)) ? 0 : 1;
}

std::string HHEFilterText(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Example: "A: 1\r\n\nB: 2" gives "A: 1\r\nB: 2", because the empty line between them is
  // dropped.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && HHEHeaderLineAllowed(line)) {
      if (!out.empty()) out += "\r\n";
      out.append(line);
    }
    if (end == text.size()) break;
    // CR LF counts as one separator, and a lone CR or LF counts as one as well.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return out;
}
