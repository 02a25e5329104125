// WSP Reply of a method: response checks, cookies, redirect and error cards,
// the Reply PDU and its delivery. Runs on the request's WDP worker; no lock of
// its own.
#include "gateway/wap/wsp_reply.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wmls/wmls_compile.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/cookie_store.h"
#include "gateway/wap/wsp_header_encoder.h"
#include "gateway/wap/wsp_request.h"
#include "gateway/wap/wsp_status.h"
#include "gateway/wap/wtp_result.h"
#include "platform/ascii_case.h"

namespace {

constexpr uint8_t kWSPReply = 0x04;
constexpr uint8_t kResultTTR = 0x12;     // Result with TTR: the reply may be segmented
constexpr uint8_t kResultGTRTTR = 0x16;  // Result with GTR and TTR: the phone takes no segments
constexpr uint8_t kContentLengthCode = 0x8D;
// Content types of compiled bodies: application/vnd.wap.wmlc (0x94) and
// application/vnd.wap.wmlscriptc (0x95) with the charset utf-8 (106) or
// iso-8859-1 (4).
constexpr uint8_t kWmlcType = 0x94;
constexpr uint8_t kWmlscType = 0x95;
constexpr uint8_t kCharsetParameter = 0x81;
constexpr uint8_t kCharsetUtf8 = 0xEA;
constexpr uint8_t kCharsetLatin1 = 0x84;
constexpr uint32_t kDefaultSegmentSize = 1400;
// A compiled body gets 3 x the response's length + 2,048 bytes, as the reply
// block that holds it.
constexpr size_t kCompileFactor = 3;
constexpr size_t kCompileSlack = 2048;

constexpr const char* kWmlType = "text/vnd.wap.wml";            // 16 characters
constexpr const char* kWmlScriptType = "text/vnd.wap.wmlscript";  // 22 characters
constexpr const char* kDeclarations =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n";
constexpr const char* kNoCacheHeaders =
    "Expires: Tue, 01 Jan 1980 12:00 GMT\r\n"
    "Cache-Control: max-age=0\r\n"
    "Cache-Control: must-revalidate\r\n";

// A content type cut at ';' with trailing blanks removed.
std::string_view MediaType(std::string_view type) {
  // With no ';' the whole type is kept, and blanks before a ';' are trimmed, so "text/vnd.wap.wml
  // ; charset=utf-8" becomes "text/vnd.wap.wml".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && static_cast<unsigned char>(type.back()) <= ' ') type.remove_suffix(1);
  return type;
}

// Reads into a zeroed buffer of max characters plus a NUL, so the value holds at most max
// characters and the returned copy ends at the first NUL.
std::string HeaderValue(const std::string& message, const char* name, size_t max) {
  std::vector<char> value(max + 1, '\0');
  HttpGetHeader(message.c_str(), name, value.data(), value.size());
  return value.data();
}

void SetError(WSPMethodRequest& r, const std::string& text) { r.error_text = text.substr(0, kWSPErrorTextMax); }

// The WTP part of a reply: the Result header with the responder TID, or the
// connectionless transaction id.
void PutWtpPart(const WSPMethodRequest& r, std::vector<uint8_t>& pdu) {
  if (r.connection_less()) {
    pdu.push_back(r.transaction_id);
    return;
  }
  // A connection-oriented reply starts with a three-byte Result header: a flag byte chosen by
  // whether the phone takes segmented results, then the two bytes of the responder TID.
  pdu.push_back(r.header->sar_supported ? kResultTTR : kResultGTRTTR);
  pdu.push_back(WTPResponderTidHigh(*r.header));
  pdu.push_back(WTPResponderTidLow(*r.header));
}

// Compiles a WML deck or a WMLScript source (by media type) into out, sized
// three times capacity_base plus 2,048; out keeps the compiled bytes (empty
// when the compilation failed).
void Compile(std::string_view media, std::string_view source, size_t capacity_base, const WSPMethodRequest& r,
             std::vector<uint8_t>& out, bool log) {
  // Only an exact, case-insensitive WMLScript media type goes to wmlsCompile; any other type, WML
  // included, goes to wmlCompile.
  const bool script = plat::EqualsNoCase(media, kWmlScriptType);
  // For example, a 1,000-byte response gives a zero-filled block of 3 x 1,000 + 2,048 = 5,048
  // bytes.
  out.assign(kCompileFactor * capacity_base + kCompileSlack, 0);
  // The compilers read the text up to its first NUL: give them a terminated copy.
  const std::string text(source);
  uint32_t length = 0;
  if (log) WriteDebugLog(script ? "wmlsCompile pre-process" : "wmlCompile pre-process");
  if (script)
    wmlsCompile(text.c_str(), text.size(), out.data(), out.size(), &length, r.level, r.utf8);
  else
    wmlCompile(text.c_str(), text.size(), out.data(), out.size(), &length, r.level, r.utf8);
  if (log) WriteDebugLog(script ? "wmlsCompile post-process" : "wmlCompile post-process");
  // The length the compiler reports is clipped to the block's size before the block is shrunk to
  // it, so a larger report never pads out with zeros.
  out.resize(std::min<size_t>(length, out.size()));
}

bool IsCompiledType(std::string_view media) {
  return plat::EqualsNoCase(media, kWmlType) || plat::EqualsNoCase(media, kWmlScriptType);
}

// The checks of a response that came without an error; they may set one.
void CheckResponse(WSPMethodRequest& r) {
  const std::string& response = r.response;
  DebugLogf("%u bytes retrieved", static_cast<unsigned>(response.size()));
  // A status of 0 is taken as an invalid response, and the request ends in the error card naming
  // the host.
  r.status = HttpStatusCode(response.c_str(), response.c_str() + response.size());
  if (r.status == 0) {
    SetError(r, "Error: Invalid response from server " + r.host);
    return;
  }
  const auto settings = Settings();
  const std::string type(MediaType(HeaderValue(response, "Content-Type:", kWSPCheckedTypeMax)));
  // The Accept check is skipped when the response names no type, when the header lines could not
  // be built, or when AcceptAllMimeTypes is on.
  if (!type.empty() && r.has_header_lines && !settings->AcceptAllMimeTypes) {
    // WSPBuildHeaderLines writes the Accept line first, so the text up to the first CR LF is that
    // line; without a CR LF the whole block is used.
    const std::string_view accept = std::string_view(r.header_lines).substr(0, r.header_lines.find("\r\n"));
    if (!AcceptListMatch(accept, type, 1)) {
      // An unaccepted type fails a 200, while 204, 206 and redirects pass. Any other status
      // becomes an error text: for example, a 404 with text/html gives "Error: Web server returned
      // error 404." followed by "File or object not found.".
      switch (r.status) {
        case 200:
          SetError(r, "Error: Server returned unsupported content type:  " + type);
          break;
        case 204: case 206: case 301: case 302: case 303: case 307:
          break;
        default: {
          std::string text = "Error: Web server returned error " + std::to_string(r.status) + ".\n";
          if (r.status == 401) text += "Password required.\n";
          if (r.status == 403) text += "Access denied.\n";
          if (r.status == 404) text += "File or object not found.\n";
          if (r.status == 406) text += "Unsupported content type.\n";
          SetError(r, text);
          break;
        }
      }
    }
  }
  if (!r.error_text.empty()) return;
  const size_t length = response.size();
  // With ResponseSizeLimits the limit is the phone's maximum message size. A larger WML or
  // WMLScript response is judged by its compiled size, which is what SendResponse sends: for
  // example, a 10,000-byte deck compiling to 4,000 bytes passes a limit of 8,000.
  if (settings->ResponseSizeLimits) {
    const uint32_t limit = WSPGetMaxMessageSize(r.session);
    if (length <= limit) return;
    size_t counted = length;
    if (IsCompiledType(type)) {
      const size_t header_length = std::min(HttpHeaderLength(response.c_str()), length);
      std::vector<uint8_t> work;
      try {
        Compile(type, std::string_view(response).substr(header_length), length, r, work, false);
        counted = work.size();
      } catch (const std::bad_alloc&) {
        counted = length;  // no work block: the response counts as it is
      }
    }
    if (counted > limit)
      SetError(r, "Content response size " + std::to_string(counted) + " bytes exceeds device limit of " +
                      std::to_string(limit) + " bytes");
    return;
  }
  // Without ResponseSizeLimits the raw size, headers included, is bounded by one 16,384-byte
  // datagram when connectionless, else by 254 segments of at least 8,192 bytes. For example, a
  // segment size of 1,400 gives 254 x 8,192 = 2,080,768 bytes; the product is taken in 64 bits.
  const uint32_t segment = settings->WTPSarSegmentSize ? settings->WTPSarSegmentSize : kDefaultSegmentSize;
  const uint64_t limit = r.connection_less()
                             ? kWSPConnectionLessLimit
                             : static_cast<uint64_t>(kWSPMaxSegments) * std::max(segment, kWSPMinLimitSegment);
  if (length > limit) SetError(r, "Content response size exceeds limit");
}

// Reads Set-Cookie headers by index, each cut to kWSPSetCookieMax characters, and stops at the
// first index that yields an empty value. Each one goes to the session's store with the request's
// host and path.
void StoreCookies(WSPMethodRequest& r) {
  std::vector<char> value(kWSPSetCookieMax + 1);
  for (int i = 0; i < kWSPSetCookiesMax; ++i) {
    HttpGetHeaderN(r.response.c_str(), i, "Set-Cookie:", value.data(), value.size());
    if (!value[0]) break;
    WSPParseSetCookie(r.session, value.data(), r.host.c_str(), r.path.c_str());
  }
}

void Deliver(WSPMethodRequest& r, std::vector<uint8_t>& pdu) {
  DebugLogf("Sending %u bytes", static_cast<unsigned>(pdu.size()));
  WTPSendResult(r.session, r.transaction, r.packet, r.header, pdu.data(), static_cast<uint32_t>(pdu.size()));
}

void SendResponse(WSPMethodRequest& r) {
  const std::string& response = r.response;
  // A header length of 0, or one past the end, makes the whole response the header part and leaves
  // the body empty.
  size_t header_length = HttpHeaderLength(response.c_str());
  if (header_length == 0 || header_length > response.size()) header_length = response.size();
  // The status is read again because the response may now be a redirect block; an unreadable
  // status is sent as 200.
  uint32_t status = HttpStatusCode(response.c_str(), response.c_str() + response.size());
  if (status == 0) status = 200;
  r.status = static_cast<uint16_t>(status);
  DebugLogf("HTTP Status:  %u", status);
  // The header text skips the status line: it runs from after the first LF to the end of the
  // header block, and is empty when there is no LF.
  const size_t first_line = response.find('\n');
  const size_t text_start = first_line == std::string::npos ? header_length : std::min(first_line + 1, header_length);
  const std::string_view header_text = std::string_view(response).substr(text_start, header_length - text_start);
  const std::string_view body = std::string_view(response).substr(header_length);
  // The type keeps its parameters for the encoder, while media drops them for the compile test.
  const std::string type = HeaderValue(response, "Content-Type:", kWSPReplyTypeMax);
  const std::string_view media = MediaType(type);

  // Body first, so that a Content-Length header can give its real length.
  std::vector<uint8_t> data;
  if (plat::EqualsNoCase(media, kWmlType) || plat::EqualsNoCase(media, kWmlScriptType)) {
    WriteDebugLog(std::string(body).c_str());
    Compile(media, body, response.size(), r, data, true);
  } else {
    data.assign(body.begin(), body.end());
  }

  std::vector<uint8_t> headers;
  // The deck's http-equiv header lines, read from the uncompiled body, are encoded ahead of the
  // response's own headers.
  if (plat::StartsWithNoCase(type, kWmlType)) {
    char equiv[kWSPHttpEquivSize] = {};
    wmlHttpEquivHeaders(body.data(), body.size(), equiv, sizeof equiv);
    if (equiv[0]) {
      WriteDebugLog(equiv);
      WSPEncodeHeaders(equiv, strlen(equiv), headers, r.level);
    }
  }
  WSPEncodeHeaders(header_text.data(), header_text.size(), headers, r.level);
  WriteDebugLog("Debug:  Encoded WSP Headers");
  // A HEAD reply has no body, so its Content-Length comes from the response's header and is
  // written only when it is non-zero and valid.
  if (r.type == kWSPMethodHead) {
    const uint32_t length = HttpContentLength(response.c_str());
    if (length != 0 && length != kHttpContentLengthInvalid) {
      headers.push_back(kContentLengthCode);
      WSPWriteInteger(headers, length);
    }
  } else if (body.empty() || body.size() > kWSPContentLengthFrom) {
    headers.push_back(kContentLengthCode);
    WSPWriteInteger(headers, static_cast<uint32_t>(data.size()));
  }

  std::vector<uint8_t> content_type;
  // WMLScript is tested first because its type also begins with text/vnd.wap.wml. 0x03 counts the
  // three bytes that follow: the type, the charset parameter and the charset chosen by the phone's
  // UTF-8 flag.
  if (plat::StartsWithNoCase(type, kWmlScriptType))
    content_type = {0x03, kWmlscType, kCharsetParameter, r.utf8 ? kCharsetUtf8 : kCharsetLatin1};
  else if (plat::StartsWithNoCase(type, kWmlType))
    content_type = {0x03, kWmlcType, kCharsetParameter, r.utf8 ? kCharsetUtf8 : kCharsetLatin1};
  else
    WSPEncodeContentType(type, content_type);

  // The layout is the WTP part, the Reply type, the WSP status mapped from HTTP, a uintvar giving
  // the length of the content type plus the headers, then those two and the body.
  std::vector<uint8_t> pdu;
  pdu.reserve(8 + content_type.size() + headers.size() + data.size());
  PutWtpPart(r, pdu);
  pdu.push_back(kWSPReply);
  pdu.push_back(WSPStatusFromHttp(status));
  WSPWriteUintvar(pdu, static_cast<uint32_t>(content_type.size() + headers.size()));
  pdu.insert(pdu.end(), content_type.begin(), content_type.end());
  pdu.insert(pdu.end(), headers.begin(), headers.end());
  pdu.insert(pdu.end(), data.begin(), data.end());

  WSPWriteAccessLog(r.session, r.method, r.url.c_str(), status, static_cast<uint32_t>(pdu.size()),
                    r.referer.c_str(), r.user_agent.c_str(), nullptr);
  Deliver(r, pdu);
}

void SendError(WSPMethodRequest& r) {
  // A request that arrives with neither a response nor an error text still gets a card, with the
  // generic text.
  if (r.error_text.empty()) r.error_text = "Error: Invalid response from server";
  WriteDebugLog(r.error_text.c_str());
  std::vector<uint8_t> pdu;
  PutWtpPart(r, pdu);
  pdu.push_back(kWSPReply);
  // Uses the mapped status of the response when one was read, else WSP OK.
  pdu.push_back(r.status ? WSPStatusFromHttp(r.status) : kWSPStatusOK);

  char date[128] = {};
  AddDateHeader(date, sizeof date);
  const std::string header_text = std::string(date) + kNoCacheHeaders;
  // The headers begin with the WMLC type byte alone; the uintvar counts it together with the
  // encoded Date and no-cache lines.
  std::vector<uint8_t> headers = {kWmlcType};  // the content type, no charset
  WSPEncodeHeaders(header_text.c_str(), header_text.size(), headers, r.level);
  WSPWriteUintvar(pdu, static_cast<uint32_t>(headers.size()));
  pdu.insert(pdu.end(), headers.begin(), headers.end());

  const std::string card = WSPErrorCard(r.error_text);
  // The compiled card gets what remains of kWSPErrorReplyBlock after the PDU so far, or nothing
  // when that is already used up.
  std::vector<uint8_t> data(kWSPErrorReplyBlock > pdu.size() ? kWSPErrorReplyBlock - pdu.size() : 0);
  uint32_t length = 0;
  wmlCompile(card.c_str(), card.size(), data.data(), data.size(), &length, r.level, r.utf8);
  pdu.insert(pdu.end(), data.begin(), data.begin() + std::min<size_t>(length, data.size()));

  WSPWriteAccessLog(r.session, r.method, r.url.c_str(), r.status, static_cast<uint32_t>(pdu.size()),
                    r.referer.c_str(), r.user_agent.c_str(), r.error_text.c_str());
  Deliver(r, pdu);
}

}  // namespace

void HttpGetHeaderN(const char* message, int index, const char* name, char* out, size_t size) {
  // When a buffer is given, it is emptied first, so every early return leaves an empty string.
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!message || !name || index < 0) return;
  const size_t header_length = HttpHeaderLength(message);
  if (header_length == 0) return;
  const std::string_view block(message, header_length);
  const std::string_view wanted(name);
  int seen = 0;
  // Each line start, the status line included, is compared with name as a prefix; since name
  // carries the colon, "Set-Cookie:" never matches a "Set-Cookie2:" line.
  for (size_t start = 0; start < block.size();) {
    if (plat::StartsWithNoCase(block.substr(start), wanted)) {
      // For example, with the lines "Set-Cookie: a=1" and "Set-Cookie: b=2", index 1 gives "b=2".
      if (seen == index) {
        size_t pos = start + wanted.size();
        while (pos < block.size() && (block[pos] == ' ' || block[pos] == '\t')) ++pos;
        size_t n = 0;
        while (pos + n < block.size() && static_cast<unsigned char>(block[pos + n]) >= 32 && n < size - 1) ++n;
        memcpy(out, block.data() + pos, n);
        out[n] = '\0';
        return;
      }
      ++seen;
    }
    const size_t lf = block.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

std::string WSPEscapeWmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // WML reads a single '$' as the start of a variable reference.
      case '$': out += "$$"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string WSPRedirectResponse(uint32_t status, const std::string& location) {
  const auto settings = Settings();
  const bool old = settings->UseWMLForRedirectOld != 0;
  std::string block;
  // With neither UseWMLForRedirect nor UseWMLForRedirectOld, the block keeps the redirect status
  // and the Location header, with the deck as its body; with either set, it is a plain 200 holding
  // only the deck.
  if (!settings->UseWMLForRedirect && !old)
    block = "HTTP/1.0 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\n";
  else
    block = "HTTP/1.0 200 OK\r\n";
  char date[128] = {};
  AddDateHeader(date, sizeof date);
  block += date;
  block += "Content-Type: text/vnd.wap.wml\r\n";
  block += kNoCacheHeaders;
  block += "\r\n";
  const std::string target = WSPEscapeWmlText(location);
  block += kDeclarations;
  block += "<wml>\r\n";
  // The old style leaves the card through its timer (value 1, below); the other style leaves as
  // soon as the card is entered forward.
  block += std::string("<card title=\"Loading...\" ") + (old ? "ontimer" : "onenterforward") + "=\"" + target +
           "\">\r\n";
  if (old) block += "   <timer value=\"1\"/>\r\n";
  block += "   <onevent type=\"onenterbackward\">\r\n      <prev/>\r\n   </onevent>\r\n";
  block += "   <p>\r\n";
  // Measured on the unescaped location: 399 characters still get the Ok action, 400 do not.
  if (location.size() < kWSPRedirectOkMax)
    block += "      <do type=\"accept\" label=\"Ok\">\r\n         <go href=\"" + target + "\"/>\r\n      </do>\r\n";
  block += "   Loading ...<br/>\r\n";
  block += "   </p>\r\n</card>\r\n</wml>\r\n";
  if (block.size() > kWSPRedirectBlock - 1) block.resize(kWSPRedirectBlock - 1);
  return block;
}

std::string WSPErrorCard(std::string_view text) {
  return std::string(kDeclarations) +
         "<wml>\r\n<card title=\"Error\">\r\n   <p>\r\n      <do type=\"prev\" label=\"Back\"><prev/></do>\r\n" +
         WSPEscapeWmlText(text) + "\r\n   </p>\r\n</card>\r\n</wml>\r\n";
}

void WSPSendReply(WSPMethodRequest& r) {
  if (r.has_response && r.error_text.empty()) CheckResponse(r);
  // Cookies are stored from any response, including one the checks rejected.
  if (r.has_response) StoreCookies(r);
  // A HEAD response is never replaced. For other methods a redirect status read from the raw
  // response turns it into the deck that goes to its Location value, cut to kWSPLocationMax
  // characters.
  if (r.has_response && r.type != kWSPMethodHead) {
    const uint32_t status = HttpStatusCode(r.response.c_str(), r.response.c_str() + r.response.size());
    if (status == 301 || status == 302 || status == 303 || status == 307) {
      r.response = WSPRedirectResponse(status, HeaderValue(r.response, "Location:", kWSPLocationMax));
      WriteDebugLog(r.response.c_str());
    }
  }
  // The redirect block keeps has_response, and its text/vnd.wap.wml type makes SendResponse
  // compile it; any error text, or a missing response, ends in the error card.
  if (r.error_text.empty() && r.has_response)
    SendResponse(r);
  else
    SendError(r);
}
