// WSP header decoder: binary request headers of WAP 1.x phones to HTTP header
// text, the Post's Content-Type value, the WSP integer readers and
// WSPDateLock. WDP workers call in concurrently; everything works on the
// caller's bytes and local strings. WSPDateLock guards each conversion of
// seconds to calendar fields and is held for nothing else.
#include "gateway/wap/wsp_header_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "gateway/core/base64.h"
#include "gateway/core/logs.h"
#include "platform/ascii_case.h"
#include "platform/crit_sec.h"

namespace {

// Lives as long as the process (locks are never destroyed while threads may
// still run); InitWSPDateLock and DeleteWSPDateLock mark its use in the
// start and stop order.
plat::CritSec WSPDateLock;

constexpr const char* kOctetStream = "application/octet-stream";
constexpr uint8_t kBasicScheme = 0x80;
constexpr uint8_t kByteRange = 0x80;
constexpr uint32_t kDateLimit = 0x80000000u;  // dates are signed 32-bit seconds

// Application headers a phone may not send: identity and message length (by
// prefix), and the lines the gateway sets itself or that frame the message
// (whole names), which would otherwise come before the gateway's own.
constexpr std::string_view kDroppedPrefixes[] = {"X-MSISDN", "Content-length"};
constexpr std::string_view kDroppedNames[] = {
    "X-WAP-Client-IP", "X-WAP-Proxy-IP", "X-Network-Info",  "X-Forwarded-For", "Host",    "Connection",
    "Proxy-Connection", "Keep-Alive",    "Transfer-Encoding", "TE",              "Upgrade",
};

bool IsTextByte(uint8_t b) { return b >= 0x20 && b <= 0x7F; }
bool IsShortInteger(uint8_t b) { return b >= 0x80; }

// True when text may go into an HTTP header line: no byte below 0x20 but the
// tab, and no DEL.
bool IsClean(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// The text at cursor up to its NUL, which must lie before end; on success the
// cursor moves past the NUL.
bool ReadText(const uint8_t*& cursor, const uint8_t* end, std::string_view& text) {
  if (cursor >= end) return false;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(cursor, 0, static_cast<size_t>(end - cursor)));
  if (!nul) return false;
  text = std::string_view(reinterpret_cast<const char*>(cursor), static_cast<size_t>(nul - cursor));
  cursor = nul + 1;
  return true;
}


std::string_view Cut(std::string_view text, size_t max) { return text.substr(0, std::min(text.size(), max)); }

// Text that never grows beyond a fixed number of characters: appends are cut.
class BoundedText {
 public:
  explicit BoundedText(size_t cap) : cap_(cap) {}
  void Add(std::string_view s) { text_.append(Cut(s, cap_ - text_.size())); }
  bool Fits(size_t n) const { return cap_ - text_.size() >= n; }
  bool empty() const { return text_.empty(); }
  const std::string& str() const { return text_; }

 private:
  size_t cap_;
  std::string text_;
};

std::string Lookup(WSPTable table, uint32_t code) {
  const char* name = WSPLookupName(table, code);
  return name ? name : "";
}

std::string VersionText(uint8_t v, uint8_t major_mask) {
  char text[16];
  const unsigned minor = v & 0x0F;
  if (minor == 15)
    snprintf(text, sizeof text, "%u", (v >> 4) & major_mask);
  else
    snprintf(text, sizeof text, "%u.%u", (v >> 4) & major_mask, minor);
  return text;
}

// Encoding-Version: a Short-integer as major.minor, or a text.
std::string WSPDecodeVersion(const uint8_t* cursor, const uint8_t* end) {
  if (cursor >= end) return "";
  if (IsShortInteger(*cursor)) return VersionText(*cursor & 0x7F, 0xFF);
  std::string_view text;
  if (!IsTextByte(*cursor) || !ReadText(cursor, end, text)) return "";
  return std::string(Cut(text, kWSPVersionWorkArea - 1));
}

// Basic credentials: Value-length, 0x80, user text, password text, both
// inside the value; "user:password" or "" for any other shape.
bool WSPDecodeBasicCredentials(const uint8_t* cursor, const uint8_t* end, std::string& pair) {
  uint32_t length = 0;
  if (!WSPReadValueLength(cursor, end, length)) return false;
  const uint8_t* value_end = cursor + length;
  if (cursor >= value_end || *cursor != kBasicScheme) return false;
  ++cursor;
  std::string_view user, password;
  if (!ReadText(cursor, value_end, user) || !ReadText(cursor, value_end, password)) return false;
  pair.assign(Cut(user, kWSPCredentialMax));
  pair += ':';
  pair.append(Cut(password, kWSPCredentialMax));
  return true;
}

// Range: a one-byte Value-length, 0x80 and two uintvars first <= last.
std::string WSPDecodeRange(const uint8_t* cursor, const uint8_t* end) {
  if (cursor >= end || *cursor > kWSPShortLengthMax) return "";
  const size_t length = *cursor++;
  if (length > static_cast<size_t>(end - cursor)) return "";
  const uint8_t* value_end = cursor + length;
  if (cursor >= value_end || *cursor++ != kByteRange) return "";
  uint32_t first = 0, last = 0;
  if (!WSPReadUintvar(cursor, value_end, first) || !WSPReadUintvar(cursor, value_end, last) || first > last)
    return "";
  char text[32];
  snprintf(text, sizeof text, "bytes=%u-%u", first, last);
  return text;
}

// Cookie: Value-length, Cookie-version, then cookies of a uintvar length each
// holding name, value and optionally path and domain texts.
std::string WSPDecodeCookie(const uint8_t* cursor, const uint8_t* end) {
  uint32_t length = 0;
  if (!WSPReadValueLength(cursor, end, length)) return "";
  const uint8_t* value_end = cursor + length;
  if (cursor < value_end) {
    std::string_view version;
    if (IsShortInteger(*cursor))
      ++cursor;
    else if (!ReadText(cursor, value_end, version))
      return "";
  }
  BoundedText cookies(kWSPCookieWorkArea - 1);
  while (cursor < value_end) {
    uint32_t cookie_length = 0;
    if (!WSPReadUintvar(cursor, value_end, cookie_length) || cookie_length > static_cast<size_t>(value_end - cursor))
      break;
    const uint8_t* cookie_end = cursor + cookie_length;
    const uint8_t* p = cursor;
    cursor = cookie_end;
    std::string_view name, value, path, domain;
    if (p >= cookie_end || *p == 0 || !WSPIsTokenChar(*p)) continue;
    if (!ReadText(p, cookie_end, name) || !ReadText(p, cookie_end, value)) continue;
    if (ReadText(p, cookie_end, path)) ReadText(p, cookie_end, domain);
    std::string cookie(name);
    cookie += '=';
    cookie.append(value);
    if (!path.empty()) cookie.append("; $path=").append(path);
    if (!domain.empty()) cookie.append("; $domain=").append(domain);
    if (!IsClean(cookie)) continue;
    if (!cookies.empty()) cookies.Add("; ");
    cookies.Add(cookie);
  }
  return cookies.str();
}

bool IsDroppedApplicationHeader(std::string_view name) {
  for (std::string_view prefix : kDroppedPrefixes)
    if (plat::StartsWithNoCase(name, prefix)) return true;
  for (std::string_view dropped : kDroppedNames)
    if (plat::EqualsNoCase(name, dropped)) return true;
  return false;
}

// "name: value" of an application header with a text name and a text value,
// or "" when either is not text, not clean, or the name is not a token or is
// one the phone may not send.
std::string DecodeApplicationHeader(const uint8_t* header, const uint8_t* end) {
  std::string_view name, value;
  const uint8_t* cursor = header;
  if (!ReadText(cursor, end, name) || name.empty()) return "";
  if (cursor >= end || !IsTextByte(*cursor) || !ReadText(cursor, end, value) || value.empty()) return "";
  for (char c : name)
    if (!WSPIsTokenChar(static_cast<uint8_t>(c))) return "";
  if (!IsClean(name) || !IsClean(value) || IsDroppedApplicationHeader(name)) return "";
  std::string line(name);
  line.append(": ").append(value);
  return line;
}

// Appends one value of a header whose values are all joined: the header
// name before the first, the separator before every further one.
void AddJoined(BoundedText& out, const char* prefix, const char* separator, const std::string& value) {
  if (value.empty()) return;
  out.Add(out.empty() ? prefix : separator);
  out.Add(value);
}

// Decodes one selected header into out. Returns true when the scan ends here
// (a header of which only the first decoded occurrence counts).
bool DecodeOne(uint8_t code, const uint8_t* header, const uint8_t* end, BoundedText& out) {
  const uint8_t* value = WSPSkipFieldName(header, end);
  std::string text;
  switch (code) {
    case kWSPAccept:
      text = WSPDecodeWellKnownValue(value, end, WSPContentTypeTable);
      if (text.empty() || !IsClean(text)) return false;
      DebugLogf("Debug:  process accept header - %s", text.c_str());
      AddJoined(out, "Accept: ", ", ", text);
      return false;
    case kWSPAcceptCharset:
      text = WSPDecodeWellKnownValue(value, end, WSPCharsetTable);
      if (text.empty() || !IsClean(text)) return false;
      DebugLogf("Debug:  Accept-charset: %s", text.c_str());
      AddJoined(out, "Accept-charset: ", ", ", text);
      return false;
    case kWSPAcceptLanguage:
      text = WSPDecodeWellKnownValue(value, end, WSPLanguageTable);
      if (text.empty() || !IsClean(text)) return false;
      DebugLogf("Debug:  Accept-language: %s", text.c_str());
      AddJoined(out, "Accept-language: ", ", ", text);
      return false;
    case kWSPAuthorization:
    case kWSPProxyAuthorization: {
      std::string pair;
      if (!WSPDecodeBasicCredentials(value, end, pair)) return false;
      out.Add(code == kWSPAuthorization ? "Authorization: Basic " : "Proxy-Authorization: Basic ");
      out.Add(Base64EncodeText(pair));
      return true;
    }
    case kWSPIfModifiedSince:
      text = WSPDecodeDate(value, end);
      if (text.empty()) return false;
      out.Add("If-Modified-Since: ");
      out.Add(text);
      return true;
    case kWSPRange:
      text = WSPDecodeRange(value, end);
      if (text.empty()) return false;
      out.Add("Range: ");
      out.Add(text);
      return true;
    case kWSPReferer:
    case kWSPUserAgent:
    case kWSPProfile: {
      text = WSPDecodeTextValue(value, end);
      if (text.empty() || !IsClean(text)) return false;
      const char* name = code == kWSPReferer ? "Referer" : code == kWSPUserAgent ? "User-Agent" : "Profile";
      DebugLogf("Debug:  %s: %s", name, text.c_str());
      out.Add(name);
      out.Add(": ");
      out.Add(text);
      return true;
    }
    case kWSPCookie:
      AddJoined(out, "Cookie: ", "; ", WSPDecodeCookie(value, end));
      return false;
    case kWSPEncodingVersion:
      text = WSPDecodeVersion(value, end);
      if (text.empty() || !IsClean(text)) return false;
      out.Add("Encoding-Version: ");
      out.Add(text);
      return true;
    case kWSPApplicationHeaders: {
      // Whole lines only: a cut line or a lone CR would corrupt the request.
      text = DecodeApplicationHeader(header, end);
      if (text.empty()) return false;
      const size_t needed = text.size() + (out.empty() ? 0 : 2);
      if (!out.Fits(needed)) return true;
      if (!out.empty()) out.Add("\r\n");
      out.Add(text);
      return false;
    }
    default:
      return true;
  }
}

// "; Q=0.xx" or "; Q=0.xxx" of a Q-value; values outside 1..1,099 have no
// quality of the form 0.x and give nothing.
std::string QualityText(uint32_t q) {
  char text[32];
  if (q >= 1 && q <= 100)
    snprintf(text, sizeof text, "; Q=0.%02u", q - 1);
  else if (q > 100 && q <= 1099)
    snprintf(text, sizeof text, "; Q=0.%03u", q - 100);
  else
    return "";
  return text;
}

std::string NumberParameter(const char* name, uint32_t value) {
  char text[48];
  snprintf(text, sizeof text, "; %s=%u", name, value);
  return text;
}

std::string TextParameter(const char* name, std::string_view value) {
  std::string text("; ");
  text.append(name).append("=").append(Cut(value, kWSPParameterTextMax));
  return text;
}

const char* TextParameterName(uint8_t code) {
  switch (code) {
    case 0x85: case 0x97: return "name";
    case 0x86: case 0x98: return "filename";
    case 0x8A: case 0x99: return "start";
    case 0x8B: case 0x9A: return "start-info";
    case 0x8C: case 0x9B: return "comment";
    case 0x8D: case 0x9C: return "domain";
    case 0x8F: case 0x9D: return "path";
    case 0x92: return "MAC";
    default: return nullptr;
  }
}

const char* DateParameterName(uint8_t code) {
  switch (code) {
    case 0x93: return "creation-date";
    case 0x94: return "modification-date";
    case 0x95: return "read-date";
    default: return nullptr;
  }
}

const char* NumberParameterName(uint8_t code) {
  switch (code) {
    case 0x88: return "padding";
    case 0x8E: return "max-age";
    case 0x96: return "size";
    default: return nullptr;
  }
}

// Reads one well-known parameter at cursor into text ("" appends nothing).
// Returns false when the list ends here.
bool DecodeParameter(const uint8_t*& cursor, const uint8_t* end, std::string& text) {
  const uint8_t code = *cursor;
  const uint8_t* p = cursor + 1;
  text.clear();
  if (const char* name = TextParameterName(code)) {
    std::string_view value;
    if (!ReadText(p, end, value)) return false;
    if (IsClean(value)) text = TextParameter(name, value);
  } else if (const char* name = DateParameterName(code)) {
    const uint8_t* before = p;
    const std::string date = WSPDecodeDate(p, end);
    if (p == before) {
      cursor = p;  // not a Long-integer: the value is read as the next code
      return true;
    }
    if (!date.empty()) text = TextParameter(name, date);
  } else if (const char* name = NumberParameterName(code)) {
    uint32_t value = 0;
    if (!WSPReadInteger(p, end, value)) return false;
    text = NumberParameter(name, value);
  } else {
    switch (code) {
      case 0x80: {
        uint32_t q = 0;
        if (!WSPReadUintvar(p, end, q)) return false;
        text = QualityText(q);
        break;
      }
      case 0x81:
      case 0x83:
      case 0x89:
      case 0x91: {
        const WSPTable table = code == 0x81 ? WSPCharsetTable : code == 0x91 ? WSPSecTable : WSPContentTypeTable;
        const std::string value = WSPDecodeWellKnownValue(p, end, table);
        const char* name = code == 0x81 ? "charset" : code == 0x91 ? "SEC" : "type";
        if (!value.empty() && IsClean(value)) text = TextParameter(name, value);
        break;
      }
      case 0x82: {
        if (p >= end) return false;
        std::string version;
        std::string_view level;
        if (IsShortInteger(*p))
          version = VersionText(*p++ & 0x7F, 0x07);
        else if (ReadText(p, end, level))
          version = Cut(level, kWSPParameterTextMax);
        else
          return false;
        if (IsClean(version)) text = TextParameter("version", version);
        break;
      }
      case 0x87:
        if (p >= end) return false;
        if (IsShortInteger(*p)) {
          ++p;
        } else {
          std::string_view skipped;
          if (!ReadText(p, end, skipped)) return false;
        }
        break;
      case 0x90:
        if (p < end) ++p;
        text = "; secure";
        break;
      default:
        return false;
    }
  }
  cursor = p;
  return true;
}

}  // namespace

int InitWSPDateLock() { return 1; }

int DeleteWSPDateLock() { return 1; }

int WSPReadUintvar(const uint8_t*& cursor, const uint8_t* end, uint32_t& value) {
  uint64_t v = 0;
  const uint8_t* p = cursor;
  for (size_t i = 0; i < kWSPUintvarMaxBytes && p < end; ++i) {
    const uint8_t b = *p++;
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      if (v > UINT32_MAX) return 0;
      value = static_cast<uint32_t>(v);
      cursor = p;
      return 1;
    }
  }
  return 0;
}

int WSPReadLongInteger(const uint8_t*& cursor, const uint8_t* end, uint32_t& value) {
  if (cursor >= end) return 0;
  const size_t count = *cursor;
  if (count > kWSPShortLengthMax || count > static_cast<size_t>(end - cursor) - 1) return 0;
  uint32_t v = 0;
  for (size_t i = 1; i <= count; ++i) v = (v << 8) | cursor[i];
  value = v;
  cursor += count + 1;
  return 1;
}

int WSPReadInteger(const uint8_t*& cursor, const uint8_t* end, uint32_t& value) {
  if (cursor >= end) return 0;
  if (IsShortInteger(*cursor)) {
    value = *cursor++ & 0x7F;
    return 1;
  }
  return WSPReadLongInteger(cursor, end, value);
}

int WSPReadValueLength(const uint8_t*& cursor, const uint8_t* end, uint32_t& length) {
  length = 0;
  if (cursor >= end || *cursor > kWSPLengthQuote) return 0;
  const uint8_t* p = cursor + 1;
  uint32_t n = *cursor;
  if (n == kWSPLengthQuote && !WSPReadUintvar(p, end, n)) return 0;
  if (n > static_cast<size_t>(end - p)) return 0;
  length = n;
  cursor = p;
  return 1;
}

int WSPIsValueLength(const uint8_t* cursor, const uint8_t* end) { return cursor < end && *cursor < 32 ? 1 : 0; }

bool WSPIsTokenChar(uint8_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c <= 32) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::string WSPDecodeWellKnownValue(const uint8_t*& cursor, const uint8_t* end, WSPTable table) {
  if (cursor >= end) return "";
  const uint8_t first = *cursor;
  if (IsTextByte(first)) {
    std::string_view text;
    if (!ReadText(cursor, end, text)) {
      cursor = end;
      return "";
    }
    return std::string(text);
  }
  if (IsShortInteger(first)) {
    ++cursor;
    return Lookup(table, first & 0x7F);
  }
  uint32_t length = 0;
  if (!WSPReadValueLength(cursor, end, length)) {
    cursor = end;
    return "";
  }
  const uint8_t* value_end = cursor + length;
  const uint8_t* p = cursor;
  cursor = value_end;
  uint32_t code = 0;
  if (!WSPReadInteger(p, value_end, code)) return "";
  return Lookup(table, code);
}

std::string WSPDecodeTextValue(const uint8_t* cursor, const uint8_t* end) {
  if (cursor >= end || !IsTextByte(*cursor)) return "";
  // A '"' marks a Quoted-string, a DEL the quote of a text whose first
  // character is above 127: neither belongs to the text.
  if (*cursor == '"' || *cursor == 0x7F) ++cursor;
  std::string_view text;
  if (!ReadText(cursor, end, text)) return "";
  return std::string(text);
}

std::string WSPDecodeDate(const uint8_t*& cursor, const uint8_t* end) {
  if (cursor >= end || *cursor >= kWSPLengthQuote) return "";
  uint32_t seconds = 0;
  if (!WSPReadLongInteger(cursor, end, seconds)) {
    cursor = end;
    return "";
  }
  if (seconds >= kDateLimit) return "";
  static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm fields = {};
  const time_t t = static_cast<time_t>(seconds);
  {
    plat::CritSecLock lock(WSPDateLock);
    if (!gmtime_r(&t, &fields)) return "";
  }
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[fields.tm_wday], fields.tm_mday,
           kMonths[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

const uint8_t* WSPSkipFieldName(const uint8_t* cursor, const uint8_t* end) {
  if (cursor >= end) return end;
  if (IsShortInteger(*cursor) || *cursor == 0) return cursor + 1;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(cursor, 0, static_cast<size_t>(end - cursor)));
  return nul ? nul + 1 : end;
}

const uint8_t* WSPSkipHeader(const uint8_t* cursor, const uint8_t* end) {
  const uint8_t* p = WSPSkipFieldName(cursor, end);
  if (p >= end) return end;
  if (IsShortInteger(*p)) return p + 1;
  if (*p >= 0x20) {
    const auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    return nul ? nul + 1 : end;
  }
  uint32_t length = 0;
  if (!WSPReadValueLength(p, end, length)) return end;
  return p + length;
}

char WSPDecodeHeaders(const uint8_t* start, const uint8_t* end, uint8_t code, char* out, size_t outSize) {
  if (!out || outSize == 0) return 0;
  out[0] = '\0';
  if (!start || !end || start >= end) return 0;
  BoundedText text(outSize - 1);
  const uint8_t* cursor = start;
  while (cursor < end) {
    const uint8_t first = *cursor;
    if (first < 0x20) {
      DebugLogf("Debug: Shift header code page %X", first);
      ++cursor;
      continue;
    }
    if (first == 0x7F) {
      if (end - cursor > 1) DebugLogf("Debug: Shift header code page %X", cursor[1]);
      cursor += std::min<ptrdiff_t>(2, end - cursor);
      continue;
    }
    const uint8_t* next = WSPSkipHeader(cursor, end);
    const bool taken = first == code || (code == kWSPApplicationHeaders && IsTextByte(first));
    if (taken && DecodeOne(code, cursor, end, text)) break;
    cursor = next;
  }
  std::memcpy(out, text.str().data(), text.str().size());
  out[text.str().size()] = '\0';
  return out[0];
}

const uint8_t* WSPDecodeContentType(const uint8_t* start, const uint8_t* end, char* out, size_t outSize) {
  std::string type;
  const uint8_t* after = start;
  const uint8_t* value_end = start;
  bool read_parameters = false;
  if (start && end && start < end) {
    const uint8_t first = *start;
    const uint8_t* cursor = start;
    if (IsShortInteger(first)) {
      ++cursor;
      type = Lookup(WSPContentTypeTable, first & 0x7F);
      after = cursor;
    } else if (IsTextByte(first)) {
      std::string_view text;
      if (ReadText(cursor, end, text)) {
        type = text;
        after = cursor;
      } else {
        after = end;  // a text that runs past the block is no type
      }
    } else {
      uint32_t length = 0;
      if (WSPReadValueLength(cursor, end, length)) {
        value_end = cursor + length;
        after = value_end;
        std::string_view text;
        uint32_t code = 0;
        if (cursor < value_end && IsTextByte(*cursor)) {
          if (ReadText(cursor, value_end, text)) type = text;
        } else if (WSPReadInteger(cursor, value_end, code)) {
          type = Lookup(WSPContentTypeTable, code);
        }
        read_parameters = !type.empty() && IsClean(type);
        start = cursor;
      } else {
        after = end;  // a length that runs past the block: nothing after it is usable
      }
    }
  }
  if (type.empty() || !IsClean(type)) {
    type = kOctetStream;
    read_parameters = false;
  }
  BoundedText text(outSize > 0 ? outSize - 1 : 0);
  text.Add(type);
  if (read_parameters) {
    const uint8_t* cursor = start;
    std::string parameter;
    while (cursor < value_end && DecodeParameter(cursor, value_end, parameter))
      text.Add(Cut(parameter, kWSPParameterWorkArea - 1));
  }
  if (out && outSize > 0) {
    std::memcpy(out, text.str().data(), text.str().size());
    out[text.str().size()] = '\0';
  }
  return after;
}
