// Outgoing HTTP request of a WSP method: header lines, Accept merging, the
// UTF-8 flag and the request text. Runs on the request's WDP worker; no lock
// of its own (the session, cookie store and header enrichment take theirs).
#include "gateway/core/text_util.h"
#include "gateway/wap/wsp_request.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "gateway/core/base64.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/secret_headers.h"
#include "gateway/core/settings.h"
#include "gateway/core/version.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/cookie_store.h"
#include "gateway/identity/header_enrichment.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/wap/wsp_header_decoder.h"
#include "platform/ascii_case.h"

namespace {

constexpr size_t kMSISDNHeaderMax = 249;
// HeadLines adds the port to Host only when it differs from the default port of the URL's scheme.
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

// Identity headers that only the gateway sets; a phone's copies are dropped.
constexpr const char* kIdentityNames[] = {
    "X-MSISDN", "X-WAP-3GPP-SGSN-MCC-MNC", "X-WAP-3GPP-SGSN-ADDRESS", "X-WAP-3GPP-RAT-TYPE", "X-WAP-3GPP-IMSI",
};

// A value that may stand in a header line: no control byte, no DEL.
bool IsCleanValue(std::string_view value) {
  // A tab counts as a control byte too, so "a\tb" is not clean; bytes of 0x80 and above pass.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The value when it may stand in a header line, else "" (left out).
std::string Clean(const std::string& value) { return IsCleanValue(value) ? value : std::string(); }

// A text of header lines from outside the phone (header enrichment): its
// non-empty lines without control bytes, each ended by CR LF.
std::string CleanLines(std::string_view text) {
  std::string out;
  size_t start = 0;
  // Lines are split at LF with a trailing CR dropped, so "A: 1\nB: 2\r\n" becomes "A: 1\r\nB:
  // 2\r\n". A line holding any other control byte is dropped whole, not cut.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && IsCleanValue(line)) {
      out.append(line);
      out += "\r\n";
    }
    start = end + 1;
  }
  return out;
}

// The list part of an Accept text: after its first ':', or all of it.
std::string_view AcceptEntries(std::string_view text) {
  const size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Calls f(entry) for each entry of list (split at ',', leading blanks skipped)
// until f returns true; true when it did.
template <typename F>
bool ForEachEntry(std::string_view list, F f) {
  size_t start = 0;
  // The loop runs while start <= size, so an empty list gives one empty entry and "a,b," gives
  // "a", "b" and ""; blanks at the end of an entry stay.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(start, end - start);
    while (!entry.empty() && IsBlank(entry.front())) entry.remove_prefix(1);
    if (f(entry)) return true;
    start = end + 1;
  }
  return false;
}

bool PartMatches(std::string_view entry, std::string_view part, bool wildcard) {
  // With wildcard on, any entry part that begins with '*' matches.
  return plat::EqualsNoCase(entry, part) || (wildcard && !entry.empty() && entry.front() == '*');
}

// The names of the setting MSISDNHeader: split at ',', blanks before and
// characters up to 32 after each name removed; empty names left out.
std::vector<std::string> MsisdnHeaderNames(const std::string& setting) {
  std::vector<std::string> names;
  const std::string_view text = std::string_view(setting).substr(0, kMSISDNHeaderMax);
  // The callback returns false, so every entry is visited: for example, " X-MSISDN , X-Line-ID"
  // gives "X-MSISDN" and "X-Line-ID".
  ForEachEntry(text, [&](std::string_view name) {
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= 32) name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    return false;
  });
  return names;
}

// True when the header line's name is one of the identity headers.
bool IsIdentityLine(std::string_view line, const std::vector<std::string>& msisdn_names) {
  // A line without ':' is compared whole. Names found among the fixed identity names or the
  // configured MSISDN names make AppendLines drop the line.
  std::string_view name = line.substr(0, line.find(':'));
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  for (const char* n : kIdentityNames)
    if (plat::EqualsNoCase(name, n)) return true;
  for (const std::string& n : msisdn_names)
    if (plat::EqualsNoCase(name, n)) return true;
  return false;
}

// Appends text and CR LF to block when the whole line fits its limit; a line
// that does not fit is left out, so the block never holds half a line.
void AppendLine(std::string& block, std::string_view line) {
  if (line.empty()) return;
  // The 2 counts the CR LF: with 32,760 characters in the block, a 10-character line needs 32,772
  // and is left out, though a shorter later line may still fit.
  if (block.size() + line.size() + 2 > kWSPRequestBlockMax) return;
  block.append(line);
  block += "\r\n";
}

// Appends each line of a "\r\n"-joined text, identity headers left out.
void AppendLines(std::string& block, std::string_view text, const std::vector<std::string>& msisdn_names,
                 bool* has_cookie) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && !IsIdentityLine(line, msisdn_names)) {
      // The flag is set even when the Cookie line is then left out for lack of room.
      if (has_cookie && plat::StartsWithNoCase(line, "Cookie:")) *has_cookie = true;
      AppendLine(block, line);
    }
    start = end + 2;
  }
}

// The value of a header line: after its colon and blanks, at most max characters.
std::string LineValue(const std::string& line, size_t max) {
  // For "User-Agent:  Foo/1.0" the value is "Foo/1.0"; a line without a colon gives "".
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return "";
  size_t pos = colon + 1;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  return line.substr(pos, max);
}

std::string Dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  FormatIPAddress(&address, text, sizeof text);
  return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // A first pass into 512 bytes covers short results. vsnprintf returns the full length, so a
  // longer result is formatted again into a string of that size plus the NUL, with the argument
  // list started anew because the first pass used it up.
  char small[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof small) return small;
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The gateway's lines that follow the phone's header lines.
std::string TailLines(const WSPMethodRequest& r, const WSPRequestIdentity& id, const GatewaySettings& settings) {
  // The order is identity lines, header-enrichment lines, the forwarding lines, the Post body's
  // length and type, then the blank line that ends the header block; this is why the tail goes
  // last in the request.
  std::string tail;
  const SubscriberInfo& s = id.subscriber;
  const std::string msisdn = Clean(s.MSISDN);
  const std::string phone = r.packet ? Dotted(r.packet->peer) : std::string("127.0.0.1");
  if (id.include_msisdn) {
    if (!msisdn.empty()) {
      const std::vector<std::string> names = MsisdnHeaderNames(settings.MSISDNHeader);
      // With no configured names the number goes out as X-MSISDN, else once under each configured
      // name.
      if (names.empty()) {
        tail += "X-MSISDN: " + msisdn + "\r\n";
      } else {
        for (const std::string& name : names) tail += name + ": " + msisdn + "\r\n";
      }
    }
    // The entries refer to the subscriber's strings without copying them; an empty value, or one
    // with a control byte, is left out.
    const struct {
      const char* name;
      const std::string& value;
    } values[] = {
        {"X-WAP-3GPP-SGSN-MCC-MNC", s.SgsnMccMnc},
        {"X-WAP-3GPP-SGSN-ADDRESS", s.SgsnAddress},
        {"X-WAP-3GPP-RAT-TYPE", s.RatType},
        {"X-WAP-3GPP-IMSI", s.Imsi},
    };
    for (const auto& v : values) {
      const std::string value = Clean(v.value);
      if (!value.empty()) tail += std::string(v.name) + ": " + value + "\r\n";
    }
    // The identity cookie is written only with a clean MSISDN; the IMSI is appended only when it
    // is clean too.
    if (settings.MsisdnCookieHeaders && !msisdn.empty()) {
      tail += "Cookie: User-Identity-Forward-MSISDN=" + msisdn;
      const std::string imsi = Clean(s.Imsi);
      if (!imsi.empty()) tail += ";User-Identity-Forward-IMSI=" + imsi;
      tail += "\r\n";
    }
  }
  // A custom entry for the host wins over the subscriber's own HHE text; either one passes through
  // CleanLines.
  if (id.custom_hhe && !id.custom_hhe_entry.empty()) {
    std::string value;
    RadiusGetCustomHHE(phone.c_str(), id.custom_hhe_entry.c_str(), value);
    tail += CleanLines(value);
  } else if (id.include_hhe && !s.HHEText.empty()) {
    tail += CleanLines(s.HHEText);
  }
  tail += "X-Forwarded-For: " + phone + "\r\n";
  tail += Format("X-WAP-Client-IP: %s:%u\r\n", phone.c_str(),
                 r.packet ? static_cast<unsigned>(ntohs(r.packet->peer.sin_port)) : 0u);
  // The proxy's address comes from the packet's socket and is added only without WTLS; when
  // getsockname fails the line is left out.
  if (id.include_msisdn && r.packet && !r.packet->wtls && r.packet->socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(r.packet->socket->fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
      tail += Format("X-WAP-Proxy-IP: %s:%u\r\n", Dotted(local).c_str(), static_cast<unsigned>(ntohs(local.sin_port)));
  }
  if (r.type == kWSPMethodPost) {
    tail += Format("Content-Length: %u\r\n", static_cast<unsigned>(r.body_length));
    // A content type holding a control byte is replaced by application/octet-stream.
    const std::string type = IsCleanValue(r.post_content_type) ? r.post_content_type : "application/octet-stream";
    tail += "Content-Type: " + type + "\r\n";
  }
  tail += "\r\n";
  return tail;
}

// The gateway's lines before the phone's header lines; cookies from the
// store only when they fit in cookie_room characters.
std::string HeadLines(const WSPMethodRequest& r, const WSPRequestIdentity& id, const GatewaySettings& settings,
                      bool via_upstream, size_t cookie_room) {
  const char* version = settings.UseHttp11 ? "1.1" : "1.0";
  const std::string path = WSPEscapePath(r.path);
  std::string head;
  // Through the upstream proxy, the request line carries the absolute URL with its port, and the
  // configured proxy authorization line follows as it stands; otherwise the request line has only
  // the escaped path.
  if (via_upstream) {
    head = Format("%s http://%s:%u%s HTTP/%s\r\n", r.method, r.host.c_str(), static_cast<unsigned>(r.port),
                  path.c_str(), version);
    if (!settings.UpstreamProxyAuthorization.empty()) head += settings.UpstreamProxyAuthorization + "\r\n";
  } else {
    head = Format("%s %s HTTP/%s\r\n", r.method, path.c_str(), version);
  }
  if (id.include_msisdn) {
    const std::string msisdn = Clean(id.subscriber.MSISDN);
    // Writes CSD with a clean subscriber number, else UDP with the phone's address; ",secured" or
    // ",unsecured" follows, depending on whether the packet came over WTLS.
    if (!msisdn.empty())
      head += "X-Network-info: CSD, " + msisdn;
    else
      head += "X-Network-Info: UDP, " + (r.packet ? Dotted(r.packet->peer) : std::string("127.0.0.1"));
    head += (r.packet && r.packet->wtls) ? ",secured\r\n" : ",unsecured\r\n";
  }
  const uint32_t max_message = WSPGetMaxMessageSize(r.session);
  if (max_message != 0) head += Format("x-up-devcap-max-pdu: %u\r\n", max_message);
  head += "Connection: close\r\n";
  // Cookies from the store are added only when the phone sent none of its own and there is room
  // for more than an empty CR LF.
  if (!r.own_cookies && cookie_room > 2) {
    std::vector<char> cookies(cookie_room + 1, '\0');
    WSPBuildCookieHeader(r.session, r.host.c_str(), r.path.c_str(), cookies.data(), cookies.size());
    const std::string_view line(cookies.data());
    // A line cut short by the room is left out whole.
    if (line.size() > 2 && line.substr(line.size() - 2) == "\r\n") head.append(line);
  }
  head += "Host: " + r.host;
  const uint16_t default_port = r.https ? kHttpsPort : kHttpPort;
  // For example, http on port 8080 gives "Host: name:8080", while https on 443 gives no port.
  if (r.port != default_port) head += Format(":%u", static_cast<unsigned>(r.port));
  head += "\r\n";
  // The URL's user and password go out as Basic credentials only when SupportURLAuth is on.
  if (!r.user.empty() && settings.SupportURLAuth)
    head += "Authorization: Basic " + Base64EncodeText(r.user + ":" + r.password) + "\r\n";
  head += std::string("Via: ") + VersionBanner + "\r\n";
  return head;
}

}  // namespace

int AcceptTypeMatch(std::string_view entry, std::string_view type, int wildcard) {
  const size_t entry_slash = entry.find('/');
  const size_t type_slash = type.find('/');
  const std::string_view entry_type = entry.substr(0, entry_slash);
  const std::string_view entry_sub = entry_slash == std::string_view::npos ? "" : entry.substr(entry_slash + 1);
  const std::string_view media_type = type.substr(0, type_slash);
  const std::string_view media_sub = type_slash == std::string_view::npos ? "" : type.substr(type_slash + 1);
  return PartMatches(entry_type, media_type, wildcard) && PartMatches(entry_sub, media_sub, wildcard);
}

int AcceptListMatch(std::string_view accept, std::string_view type, int wildcard) {
  return ForEachEntry(AcceptEntries(accept),
                      [&](std::string_view entry) { return AcceptTypeMatch(entry, type, wildcard) != 0; });
}

void AcceptListMerge(std::string& line, std::string_view other) {
  ForEachEntry(AcceptEntries(other), [&](std::string_view entry) {
    if (entry.empty() || AcceptListMatch(line, entry, 1)) return false;
    const std::string_view separator = line.empty() ? "Accept: " : ", ";
    // The first entry that would take the line past kWSPRequestBlockMax ends the merge; later
    // entries are not tried.
    if (line.size() + separator.size() + entry.size() > kWSPRequestBlockMax) return true;  // full
    line.append(separator);
    line.append(entry);
    return false;
  });
}

int AcceptCharsetMentionsUtf8(std::string_view text) {
  // A match at any position and in any case counts: "iso-8859-1, UTF-8;q=0.7" gives 1, and so does
  // "utf8".
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (plat::StartsWithNoCase(rest, "utf-8") || plat::StartsWithNoCase(rest, "utf8")) return 1;
  }
  return 0;
}

// For example, with the setting on, a phone that names no charset gets 1, and one that names only
// iso-8859-1 gets 0.
int WSPUtf8Flag(bool assume, std::string_view request_charset, std::string_view connect_charset) {
  const bool request_says = AcceptCharsetMentionsUtf8(request_charset);
  const bool connect_says = AcceptCharsetMentionsUtf8(connect_charset);
  if (request_says || connect_says) return 1;
  // Neither names UTF-8: only a phone that names no charset at all is assumed
  // to take it, and only while the setting says so.
  return assume && request_charset.empty() && connect_charset.empty() ? 1 : 0;
}

void WSPBuildHeaderLines(WSPMethodRequest& r) {
  const auto settings = Settings();
  const std::vector<std::string> msisdn_names = MsisdnHeaderNames(settings->MSISDNHeader);
  // One work buffer serves both lambdas; each returns a copy, so the buffer is free again at once.
  std::vector<char> work(kWSPHeaderOutSize);
  const auto decode = [&](uint8_t code) -> std::string {
    // Returns an empty string when the request carries no encoded headers or the decoder finds no
    // header with that code.
    if (!r.headers || !WSPDecodeHeaders(r.headers, r.headers_end, code, work.data(), work.size())) return "";
    return work.data();
  };
  const auto stored = [&](void (*get)(WSPSession*, char*, size_t)) -> std::string {
    if (!r.session) return "";
    get(r.session, work.data(), work.size());
    return work.data();
  };

  std::string& lines = r.header_lines;
  lines.clear();
  std::string accept = kWSPBaseAccept;
  AcceptListMerge(accept, stored(WSPGetAccept));
  AcceptListMerge(accept, decode(kWSPAccept));
  if (settings->AcceptAllMimeTypes) AcceptListMerge(accept, "*/*");
  AppendLine(lines, accept);

  std::string language = decode(kWSPAcceptLanguage);
  // For language, profile and user agent, the request's header wins, and the session's stored one
  // is used otherwise.
  AppendLine(lines, language.empty() ? stored(WSPGetAcceptLanguage) : language);
  std::string profile = decode(kWSPProfile);
  AppendLine(lines, profile.empty() ? stored(WSPGetProfile) : profile);
  std::string agent = decode(kWSPUserAgent);
  if (agent.empty()) agent = stored(WSPGetUserAgent);
  // Only the value after the colon, at most kWSPLogValueMax characters, is kept for the access
  // log.
  r.user_agent = LineValue(agent, kWSPLogValueMax);
  AppendLine(lines, agent);
  const std::string referer = decode(kWSPReferer);
  r.referer = LineValue(referer, kWSPLogValueMax);
  AppendLine(lines, referer);
  AppendLine(lines, decode(kWSPIfModifiedSince));
  AppendLine(lines, decode(kWSPRange));
  AppendLine(lines, decode(kWSPAuthorization));
  // The session's other headers lose their identity lines but do not mark the request as carrying
  // cookies.
  AppendLines(lines, stored(WSPGetOtherHeaders), msisdn_names, nullptr);
  // own_cookies is reset, then set by any Cookie line among the request's cookie and application
  // headers; when set, HeadLines adds no cookies from the store.
  r.own_cookies = false;
  AppendLines(lines, decode(kWSPCookie), msisdn_names, &r.own_cookies);
  AppendLines(lines, decode(kWSPApplicationHeaders), msisdn_names, &r.own_cookies);

  r.utf8 = WSPUtf8Flag(settings->AssumeBrowserUtf8Support != 0, decode(kWSPAcceptCharset),
                       stored(WSPGetAcceptCharset));
  if (!r.utf8) WriteDebugLog("Browser does not support utf-8");
  r.has_header_lines = true;
}

WSPRequestIdentity WSPGetRequestIdentity(const WSPMethodRequest& r) {
  WSPRequestIdentity id;
  // In WDP-only mode the identity stays default-constructed and no subscriber data is read.
  if (ProcessMode().WDPOnly) return id;
  id.include_msisdn = CheckIncludeMSISDNForDomain(r.host.c_str()) != 0;
  id.custom_hhe = CheckCustomHHEForDomain(r.host.c_str(), id.custom_hhe_entry) != 0;
  id.include_hhe = CheckIncludeHHEForDomain(r.host.c_str()) != 0;
  if (r.session) WSPGetSubscriberInfo(r.session, id.subscriber);
  return id;
}

std::string WSPEscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // Space, control bytes and DEL become %XX: for example, "/a b" gives "/a%20b". Bytes of 0x80
    // and above stay as they are.
    if (c < 0x21 || c == 0x7F) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string WSPBuildRequest(const WSPMethodRequest& r, const WSPRequestIdentity& id, bool via_upstream) {
  const auto settings = Settings();
  const std::string tail = TailLines(r, id, *settings);
  // HeadLines is built twice: first without cookies, to measure the fixed part, then with the rest
  // of the 32,768 characters as cookie room. For example, a 300-character head and a 200-character
  // tail leave 32,268.
  const size_t fixed = HeadLines(r, id, *settings, via_upstream, 0).size() + tail.size();
  const size_t cookie_room = fixed < kWSPRequestBlockMax ? kWSPRequestBlockMax - fixed : 0;
  std::string request = HeadLines(r, id, *settings, via_upstream, cookie_room);
  // The phone's lines, whole, as far as they leave room for the tail.
  const size_t room = request.size() + tail.size() < kWSPRequestBlockMax
                          ? kWSPRequestBlockMax - request.size() - tail.size()
                          : 0;
  std::string_view lines = r.header_lines;
  size_t taken = 0;
  // The phone's lines are taken whole while they end within room, and a last piece without CR LF
  // counts to the end of the text. For example, with room 100 and lines of 60 and 50 characters,
  // only the first goes in.
  while (taken < lines.size()) {
    const size_t end = lines.find("\r\n", taken);
    const size_t next = end == std::string_view::npos ? lines.size() : end + 2;
    if (next > room) break;
    taken = next;
  }
  request.append(lines.substr(0, taken));
  request += tail;
  return request;
}

std::string WSPRequestForLog(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    const char* secret = SecretHeaderName(line);
    // For example, "Authorization: Basic abc" is logged as "Authorization: Basic".
    if (secret && (std::string_view(secret) == "Authorization:" || std::string_view(secret) == "Proxy-Authorization:")) {
      // Name and scheme stay; the credentials after the scheme go.
      size_t pos = line.find(':') + 1;
      while (pos < line.size() && IsBlank(line[pos])) ++pos;
      while (pos < line.size() && !IsBlank(line[pos]) && line[pos] != '\r' && line[pos] != '\n') ++pos;
      out.append(line.substr(0, pos));
      out += "\r\n";
    } else if (secret) {
      out += secret;  // the phone's cookies: the name only
      out += "\r\n";
    } else {
      out.append(line);
    }
    start = end;
  }
  return out;
}
