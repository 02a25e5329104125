// WSP header encoder: HTTP response header lines to WSP binary headers, the
// Content-type-value, Set-Cookie values split into one WSP header per cookie,
// and the WSP integer writers. WDP workers call in concurrently; the encoder
// reads the header text without changing it, writes only to the caller's
// vector and takes one settings snapshot per call. Values whose length is only
// known afterwards are built aside and written behind their Value-length.
#include "gateway/wap/wsp_header_encoder.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/identity/cookie_store.h"
#include "gateway/wap/wsp_header_tables.h"
#include "platform/ascii_case.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTextQuote = 0x7F;
constexpr uint8_t kBasicScheme = 0x80;
constexpr uint8_t kAcceptRangesBytes = 0x81;
constexpr uint8_t kPragmaNoCache = 0x80;
constexpr uint8_t kUnknownLength = 0x80;
constexpr uint8_t kCookieVersion1 = 0x9F;
constexpr uint8_t kCookiePath = 0x8F;
constexpr uint8_t kCookieDomain = 0x8D;
constexpr uint8_t kCookieSecure = 0x90;
constexpr uint8_t kCookieMaxAge = 0x8E;
constexpr uint8_t kParamCharset = 0x81;
constexpr uint8_t kParamName = 0x85;
constexpr uint8_t kParamFilename = 0x86;
constexpr uint8_t kParamType = 0x89;
constexpr uint8_t kParamStart = 0x8A;

bool IsSpaceOrControl(char c) { return static_cast<uint8_t>(c) <= 32; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view SkipSpaceOrControl(std::string_view text) {
  while (!text.empty() && IsSpaceOrControl(text.front())) text.remove_prefix(1);
  return text;
}

// Decimal digits at the start of text, saturating at UINT32_MAX; the number of
// digits read goes to *digits.
uint32_t ReadDecimal(std::string_view text, size_t* digits = nullptr) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) v = UINT32_MAX;
  }
  if (digits) *digits = i;
  return static_cast<uint32_t>(v);
}

// A text and its NUL. A text whose first byte is above 127 gets the Quote
// byte 127 in front: unquoted, the phone would read that byte as a
// Short-integer and lose its place in the rest of the headers.
void AppendText(Bytes& out, std::string_view text) {
  if (!text.empty() && static_cast<uint8_t>(text.front()) > kTextQuote) out.push_back(kTextQuote);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The code byte, a Value-length and body.
void AppendWithLength(Bytes& out, uint8_t code, const Bytes& body) {
  out.push_back(code);
  WSPWriteValueLength(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// A media type: one byte for the types of the first table, else its text.
void AppendMediaType(Bytes& out, std::string_view type) {
  const int64_t code = WSPLookupCode(WSPContentTypeTable, type);
  if (code >= 0 && code < kWSPFirstTextContentType)
    out.push_back(static_cast<uint8_t>(code | 0x80));
  else
    AppendText(out, type);
}

// WWW-Authenticate / Proxy-Authenticate: Basic challenges only.
void WSPEncodeChallenge(std::string_view value, uint8_t code, Bytes& out) {
  if (!plat::StartsWithNoCase(value, "Basic")) return;
  std::string_view realm = SkipBlanks(value.substr(5));
  if (plat::StartsWithNoCase(realm, "Realm=")) {
    realm.remove_prefix(6);
    if (!realm.empty() && (realm.front() == '"' || realm.front() == '\'')) realm.remove_prefix(1);
    realm = realm.substr(0, realm.find_first_of("\"'"));
    realm = realm.substr(0, std::min(realm.size(), kWSPRealmMax));
  }
  Bytes body{kBasicScheme};
  AppendText(body, realm);
  AppendWithLength(out, code, body);
}

void WSPEncodeDate(std::string_view value, uint8_t code, Bytes& out) {
  const int64_t seconds = WSPHttpDateSeconds(std::string(value).c_str());
  if (seconds < 0) return;
  out.push_back(code);
  WSPWriteLongInteger(out, static_cast<uint32_t>(seconds));
}

struct CacheDirective {
  std::string_view name;
  uint8_t code;
  bool number;
};

constexpr CacheDirective kCacheDirectives[] = {
    {"Max-Age=", 0x82, true},   {"Max-Stale=", 0x83, true}, {"Min-Fresh=", 0x84, true},
    {"S-maxage=", 0x8B, true},  {"No-Cache", 0x80, false},  {"No-Store", 0x81, false},
    {"Only-if-cached", 0x85, false}, {"Public", 0x86, false}, {"Private", 0x87, false},
    {"No-transform", 0x88, false}, {"Must-revalidate", 0x89, false},
};

// Cache-Control: the first directive of the value only.
void WSPEncodeCacheControl(std::string_view value, Bytes& out) {
  for (const CacheDirective& d : kCacheDirectives) {
    if (!plat::StartsWithNoCase(value, d.name)) continue;
    if (!d.number) {
      out.push_back(kWSPCacheControlCode);
      out.push_back(d.code);
      return;
    }
    Bytes body{d.code};
    WSPWriteInteger(body, ReadDecimal(SkipBlanks(value.substr(d.name.size()))));
    AppendWithLength(out, kWSPCacheControlCode, body);
    return;
  }
}

// Pragma: no-cache only.
void WSPEncodePragma(std::string_view value, Bytes& out) {
  if (plat::StartsWithNoCase(value, "No-Cache")) out.insert(out.end(), {kWSPPragmaCode, kPragmaNoCache});
}

void WSPEncodeTextField(std::string_view value, uint8_t code, Bytes& out) {
  out.push_back(code);
  AppendText(out, value);
}

// Content-Range "bytes first-last/length" or "bytes first-last/*".
void WSPEncodeContentRange(std::string_view value, int level, Bytes& out) {
  if (!plat::StartsWithNoCase(value, "bytes")) return;
  std::string_view rest = SkipBlanks(value.substr(5));
  size_t digits = 0;
  const uint32_t first = ReadDecimal(rest, &digits);
  if (digits == 0) return;
  rest.remove_prefix(digits);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  for (size_t i = 0; i < slash; ++i)
    if (static_cast<uint8_t>(rest[i]) < 32) return;
  rest.remove_prefix(slash + 1);
  Bytes body;
  WSPWriteUintvar(body, first);
  if (!rest.empty() && rest.front() == '*') {
    body.push_back(kUnknownLength);
  } else {
    const uint32_t length = ReadDecimal(rest, &digits);
    if (digits == 0) return;
    WSPWriteUintvar(body, length);
  }
  AppendWithLength(out, level >= kWSPEncodingLevelSetCookie ? kWSPContentRangeCode13 : kWSPContentRangeCode, body);
}

// Name before the first ':' and the value after it as two texts.
void WSPEncodeApplicationHeader(std::string_view line, Bytes& out) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  AppendText(out, line.substr(0, colon));
  AppendText(out, SkipBlanks(line.substr(colon + 1)));
}

// ---- Set-Cookie items. ----

// Tracks the quoted stretches of an item: a double quote opens one unless a
// single-quoted stretch is open and closes an open double-quoted one; an
// apostrophe likewise. Returns true when c opened or closed a stretch.
struct QuoteState {
  bool in_double = false;
  bool in_single = false;
  bool Step(char c) {
    if (c == '"' && !in_single) return (in_double = !in_double), true;
    if (c == '\'' && !in_double) return (in_single = !in_single), true;
    return false;
  }
  bool Open() const { return in_double || in_single; }
};

// End of the item at pos: the first ';' outside quotes, or the end of text.
size_t ItemEnd(std::string_view text, size_t pos) {
  QuoteState q;
  for (; pos < text.size(); ++pos) {
    if (text[pos] == ';' && !q.Open()) return pos;
    q.Step(text[pos]);
  }
  return pos;
}

struct CookieItem {
  std::string name;
  std::string value;
};

// Splits the item [pos, end): the name runs to a byte up to 32, '=' or ';'
// (249 characters kept); after bytes up to 32 an '=' starts the value, whose
// quote characters open and close quoted stretches and are not kept (1,023
// characters kept).
CookieItem WSPParseCookieItem(std::string_view text, size_t pos, size_t end) {
  CookieItem item;
  size_t i = pos;
  while (i < end && !IsSpaceOrControl(text[i]) && text[i] != '=') ++i;
  item.name.assign(text.substr(pos, std::min(i - pos, kWSPCookieNameMax)));
  while (i < end && IsSpaceOrControl(text[i])) ++i;
  if (i >= end || text[i] != '=') return item;
  QuoteState q;
  for (++i; i < end; ++i) {
    if (q.Step(text[i])) continue;
    if (item.value.size() < kWSPCookieValueMax) item.value.push_back(text[i]);
  }
  return item;
}

// Start of the item after the one ending at end: past the ';', the bytes up to
// 32 and any further ';' that follow.
size_t NextCookieItem(std::string_view text, size_t end) {
  size_t i = end;
  while (i < text.size() && (text[i] == ';' || IsSpaceOrControl(text[i]))) ++i;
  return i;
}

void AddCookieAttribute(const CookieItem& item, Bytes& body) {
  std::string_view name(item.name);
  if (!name.empty() && name.front() == '$') name.remove_prefix(1);
  if (plat::EqualsNoCase(name, "path")) {
    body.push_back(kCookiePath);
    AppendText(body, item.value);
  } else if (plat::EqualsNoCase(name, "domain")) {
    body.push_back(kCookieDomain);
    AppendText(body, item.value);
  } else if (plat::EqualsNoCase(name, "secure")) {
    body.push_back(kCookieSecure);
    body.push_back(0x00);
  } else if (plat::EqualsNoCase(name, "max-age")) {
    body.push_back(kCookieMaxAge);
    WSPWriteInteger(body, ReadDecimal(SkipBlanks(item.value)));
  }
}

// Every cookie of one Set-Cookie value as its own WSP Set-Cookie header.
void WSPEncodeSetCookie(std::string_view value, Bytes& out) {
  Bytes body;
  bool in_cookie = false;
  for (size_t pos = SkipSpaceOrControl(value).data() - value.data(); pos < value.size();) {
    const size_t end = ItemEnd(value, pos);
    const CookieItem item = WSPParseCookieItem(value, pos, end);
    pos = NextCookieItem(value, end);
    if (IsCookieAttributeName(item.name)) {
      DebugLogf("Debug Parse Reserved Cookie Name:  %s=%s", item.name.c_str(), item.value.c_str());
      if (in_cookie) AddCookieAttribute(item, body);
      continue;
    }
    if (item.name.empty()) continue;
    if (in_cookie) AppendWithLength(out, kWSPSetCookieCode, body);
    DebugLogf("Debug Parse Cookie:  %s=%s", item.name.c_str(), item.value.c_str());
    body.assign({kCookieVersion1});
    AppendText(body, item.name);
    AppendText(body, item.value);
    in_cookie = true;
  }
  if (in_cookie) AppendWithLength(out, kWSPSetCookieCode, body);
}

enum class LineKind {
  WWWAuthenticate, ProxyAuthenticate, Date, Expires, IfModifiedSince, CacheControl, Pragma,
  ContentBase, LastModified, Etag, Referer, Location, ContentRange, AcceptRanges, SetCookie,
};

struct LinePrefix {
  std::string_view prefix;
  LineKind kind;
};

constexpr LinePrefix kLinePrefixes[] = {
    {"WWW-Authenticate:", LineKind::WWWAuthenticate}, {"Proxy-Authenticate:", LineKind::ProxyAuthenticate},
    {"Date:", LineKind::Date},                        {"Expires:", LineKind::Expires},
    {"If-Modified-Since:", LineKind::IfModifiedSince}, {"Cache-Control:", LineKind::CacheControl},
    {"Pragma:", LineKind::Pragma},                    {"Content-base:", LineKind::ContentBase},
    {"Last-modified:", LineKind::LastModified},       {"ETag:", LineKind::Etag},
    {"Referer:", LineKind::Referer},                  {"Location:", LineKind::Location},
    {"Content-Range:", LineKind::ContentRange},       {"Accept-ranges:", LineKind::AcceptRanges},
    {"Set-Cookie:", LineKind::SetCookie},
};

void EncodeLine(std::string_view line, Bytes& out, int level, bool cookies_to_device) {
  for (const LinePrefix& p : kLinePrefixes) {
    if (!plat::StartsWithNoCase(line, p.prefix)) continue;
    const std::string_view value = SkipBlanks(line.substr(p.prefix.size()));
    switch (p.kind) {
      case LineKind::WWWAuthenticate: return WSPEncodeChallenge(value, kWSPWWWAuthenticateCode, out);
      case LineKind::ProxyAuthenticate: return WSPEncodeChallenge(value, kWSPProxyAuthenticateCode, out);
      case LineKind::Date: return WSPEncodeDate(value, kWSPDateCode, out);
      case LineKind::Expires: return WSPEncodeDate(value, kWSPExpiresCode, out);
      case LineKind::IfModifiedSince: return WSPEncodeDate(value, kWSPIfModifiedSinceCode, out);
      case LineKind::CacheControl: return WSPEncodeCacheControl(value, out);
      case LineKind::Pragma: return WSPEncodePragma(value, out);
      case LineKind::ContentBase: return WSPEncodeTextField(value, kWSPContentBaseCode, out);
      case LineKind::LastModified: return WSPEncodeDate(value, kWSPLastModifiedCode, out);
      case LineKind::Etag: return WSPEncodeTextField(value, kWSPEtagCode, out);
      case LineKind::Referer: return WSPEncodeTextField(value, kWSPRefererCode, out);
      case LineKind::Location: return WSPEncodeTextField(value, kWSPLocationCode, out);
      case LineKind::ContentRange: return WSPEncodeContentRange(value, level, out);
      case LineKind::AcceptRanges:
        if (plat::StartsWithNoCase(value, "bytes")) out.insert(out.end(), {kWSPAcceptRangesCode, kAcceptRangesBytes});
        return;
      case LineKind::SetCookie:
        if (!cookies_to_device) return;
        if (level >= kWSPEncodingLevelSetCookie)
          WSPEncodeSetCookie(value, out);
        else
          WSPEncodeApplicationHeader(line, out);
        return;
    }
  }
  if (plat::StartsWithNoCase(line, "J-") || plat::StartsWithNoCase(line, "A-") || plat::StartsWithNoCase(line, "X-"))
    WSPEncodeApplicationHeader(line, out);
}

// Value of a Content-Type parameter at text: after bytes up to 32, a quoted
// stretch (the cursor stays on its closing quote) or a run up to a byte up to
// 32, ';' or a quote; at most kWSPContentTypeParameterMax characters kept.
std::string_view ParameterValue(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsSpaceOrControl(text[pos])) ++pos;
  size_t start = pos;
  size_t stop;
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
    start = pos + 1;
    stop = text.find(text[pos], start);
    if (stop == std::string_view::npos) stop = text.size();
  } else {
    stop = pos;
    while (stop < text.size() && !IsSpaceOrControl(text[stop]) && text[stop] != ';' && text[stop] != '"' &&
           text[stop] != '\'')
      ++stop;
  }
  pos = stop;
  return text.substr(start, std::min(stop - start, kWSPContentTypeParameterMax));
}

// Writes one known parameter; false when it is left out.
bool EncodeParameter(std::string_view name, std::string_view value, Bytes& body) {
  const std::string v(value);
  if (name == "charset=") {
    const int64_t code = WSPLookupCode(WSPCharsetTable, value);
    if (code == 0) return false;
    body.push_back(kParamCharset);
    WSPWriteInteger(body, code < 0 ? kWSPUnknownCharset : static_cast<uint32_t>(code));
  } else if (name == "type=") {
    body.push_back(kParamType);
    AppendMediaType(body, value);
  } else if (name == "name=" || name == "filename=" || name == "start=") {
    body.push_back(name == "name=" ? kParamName : name == "filename=" ? kParamFilename : kParamStart);
    AppendText(body, value);
  } else {
    AppendText(body, "boundary");
    AppendText(body, value);
  }
  printf("%.*s%s\r\n", static_cast<int>(name.size()), name.data(), v.c_str());
  return true;
}

}  // namespace

void WSPWriteUintvar(Bytes& out, uint32_t value) {
  uint8_t groups[5];
  size_t n = 0;
  do {
    groups[n++] = value & 0x7F;
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(groups[--n] | 0x80);
  out.push_back(groups[0]);
}

void WSPWriteLongInteger(Bytes& out, uint32_t value) {
  uint8_t count = 1;
  while (count < 4 && (value >> (8 * count)) != 0) ++count;
  out.push_back(count);
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void WSPWriteInteger(Bytes& out, uint32_t value) {
  if (value <= 127)
    out.push_back(static_cast<uint8_t>(value | 0x80));
  else
    WSPWriteLongInteger(out, value);
}

void WSPWriteValueLength(Bytes& out, uint32_t length) {
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(31);
    WSPWriteUintvar(out, length);
  }
}

int64_t WSPHttpDateSeconds(const char* text) {
  HttpDateTime t;
  ParseHttpDate(text, &t);
  // Days since 1970-01-01 of the civil date (proleptic Gregorian calendar).
  const int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (t.month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + t.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return seconds > INT32_MAX ? -1 : seconds;
}

void WSPEncodeHeaders(const char* text, size_t length, Bytes& out, int level) {
  if (!text) return;
  const std::string_view all(text, strnlen(text, length));
  const bool cookies_to_device = Settings()->DisableCookiesToDevice == 0;
  size_t pos = 0;
  while (pos < all.size()) {
    while (pos < all.size() && IsSpaceOrControl(all[pos])) ++pos;
    if (pos >= all.size()) break;
    size_t eol = all.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = all.size();
    const std::string line(all.substr(pos, eol - pos));
    WriteDebugLog(EscapeControlBytes(line).c_str());
    EncodeLine(line, out, level, cookies_to_device);
    const size_t lf = all.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
}

void WSPEncodeContentType(std::string_view text, Bytes& out) {
  if (text.empty()) text = "*/*";
  const size_t semi = text.find(';');
  std::string_view type = text.substr(0, semi);
  while (!type.empty() && IsSpaceOrControl(type.back())) type.remove_suffix(1);

  Bytes body;
  AppendMediaType(body, type);
  size_t written = 0;
  static constexpr std::string_view kNames[] = {"charset=", "type=", "name=", "filename=", "start=", "boundary="};
  size_t pos = semi == std::string_view::npos ? text.size() : semi + 1;
  while (pos < text.size()) {
    while (pos < text.size() && IsSpaceOrControl(text[pos])) ++pos;
    if (pos >= text.size()) break;
    const std::string_view rest = text.substr(pos);
    std::string_view name;
    for (std::string_view n : kNames)
      if (plat::StartsWithNoCase(rest, n)) {
        name = n;
        break;
      }
    if (name.empty()) {
      const size_t next = text.find(';', pos);
      if (next == std::string_view::npos) break;
      pos = next + 1;
      continue;
    }
    pos += name.size();
    const std::string_view value = ParameterValue(text, pos);
    if (!value.empty() && EncodeParameter(name, value, body)) ++written;
    while (pos < text.size() && IsSpaceOrControl(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ';') break;
    ++pos;
  }
  if (written > 0) WSPWriteValueLength(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}
