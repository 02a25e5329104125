// WSP method invocation: the frame of one Get, Post or Head (reading, order
// of steps, admission). Runs on a WDP worker; no lock of its own. Lengths are
// compared with the bytes that remain, so no sum can wrap past a check.
#include "gateway/core/text_util.h"
#include "gateway/wap/wsp_method.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "gateway/core/base64.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/mm1_throttle.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/user_accounts.h"
#include "gateway/wap/wsp_fetch.h"
#include "gateway/wap/wsp_header_decoder.h"
#include "gateway/wap/wsp_reply.h"
#include "gateway/wap/wsp_request.h"
#include "gateway/wap/wtp_senders.h"
#include "platform/ascii_case.h"

namespace {

WSPMethodCalls current_calls = DefaultMethodCalls();

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kMmsType = "application/vnd.wap.mms-message";
// An MMS m-send-req begins with X-Mms-Message-Type (0x8C) m-send-req (0x80).
constexpr uint8_t kMmsMessageType = 0x8C;
constexpr uint8_t kMmsSendReq = 0x80;

// The media type of a content type: up to ';', trailing blanks removed.
std::string_view MediaType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && static_cast<unsigned char>(type.back()) <= ' ') type.remove_suffix(1);
  return type;
}

void SetError(WSPMethodRequest& r, const std::string& text, uint16_t status = 0) {
  r.error_text = text.substr(0, kWSPErrorTextMax);
  if (status) r.status = status;
}

// Reads type, lengths, URI, headers and body of the PDU at pdu -> false on a
// length error.
bool ReadPdu(WSPMethodRequest& r, const uint8_t* pdu, const uint8_t* end) {
  if (pdu >= end) return false;
  const uint8_t* cursor = pdu + 1;
  uint32_t uri_length = 0, headers_length = 0;
  if (!WSPReadUintvar(cursor, end, uri_length)) return false;
  if (r.type == kWSPMethodPost && !WSPReadUintvar(cursor, end, headers_length)) return false;
  const size_t remaining = static_cast<size_t>(end - cursor);
  if (uri_length > remaining || headers_length > remaining - uri_length) return false;

  DebugLogf("Request URL Len:  %u", uri_length);
  const char* uri = reinterpret_cast<const char*>(cursor);
  r.url.assign(uri, strnlen(uri, std::min<size_t>(uri_length, kWSPUrlMax)));
  if (DebugOn()) DebugLogf("Request URL:  %s", MaskUrlPassword(r.url).c_str());
  std::vector<char> rewritten(kWSPUrlMax + 1, '\0');
  memcpy(rewritten.data(), r.url.data(), r.url.size());
  RewriteURL(rewritten.data(), rewritten.size());
  r.url = rewritten.data();

  const uint8_t* after_uri = cursor + uri_length;
  if (r.type != kWSPMethodPost) {
    r.headers = after_uri;
    r.headers_end = end;
    return true;
  }
  const uint8_t* headers_end = after_uri + headers_length;
  char type[kWSPContentTypeOutSize] = {};
  r.headers = WSPDecodeContentType(after_uri, headers_end, type, sizeof type);
  r.headers_end = headers_end;
  r.post_content_type = type;
  r.body = headers_end;
  r.body_length = static_cast<size_t>(end - headers_end);
  return true;
}

// Form bodies lose their trailing NULs; an MMS send request asks the throttle.
void CheckPostBody(WSPMethodRequest& r) {
  if (r.type != kWSPMethodPost) return;
  const std::string_view media = MediaType(r.post_content_type);
  if (plat::EqualsNoCase(media, kFormType)) {
    while (r.body_length > 0 && r.body[r.body_length - 1] == 0) {
      WriteDebugLog("Debug:  Extra NULL on POST field");
      --r.body_length;
    }
  } else if (plat::EqualsNoCase(media, kMmsType) && r.body_length >= 2 && r.body[0] == kMmsMessageType &&
             r.body[1] == kMmsSendReq) {
    if (!MethodCalls().mm1_check_submit()) r.mms_refused = true;
  }
}

// The credentials check of RequirePasswordWSP -> true when the request may go on.
bool CredentialsAccepted(WSPMethodRequest& r) {
  const WSPMethodCalls& calls = MethodCalls();
  char line[kWSPProxyAuthorizationOutSize] = {};
  if (!r.headers || !WSPDecodeHeaders(r.headers, r.headers_end, kWSPProxyAuthorization, line, sizeof line))
    WSPGetProxyAuthorization(r.session, line, sizeof line);
  const std::string_view text(line);
  if (text.empty()) {
    char address[INET_ADDRSTRLEN] = {};
    FormatIPAddress(&r.packet->peer, address, sizeof address);
    return calls.check_user_account_address(address) != 0;
  }
  size_t pos = text.find(':');
  pos = pos == std::string_view::npos ? text.size() : pos + 1;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  std::string_view value = text.substr(pos);
  // The line without its credentials: name and scheme.
  const size_t scheme_end = value.find_first_of(" \t");
  WriteDebugLog((std::string(text.substr(0, pos)) + std::string(value.substr(0, scheme_end))).c_str());
  if (!plat::StartsWithNoCase(value, "basic")) return false;
  value.remove_prefix(5);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  const std::string decoded = Base64DecodeText(value);
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  const std::string user = decoded.substr(0, colon);
  const std::string password = decoded.substr(colon + 1);
  const bool accepted = calls.check_user_account(user.c_str(), password.c_str()) != 0;
  WSPSetUserAccount(r.session, user.c_str());
  return accepted;
}

// Admission in order; false when the request ends with the error card.
bool Admitted(WSPMethodRequest& r) {
  const WSPMethodCalls& calls = MethodCalls();
  if (r.mms_refused) SetError(r, "Error:  Timeout waiting for MMS service", 504);
  char message[kWSPMessageSize] = {};
  if (WSPGetRejectMessage(r.session, message)) SetError(r, message);
  if (!ProcessMode().WDPOnly && calls.wait_for_cli(r.session)) {
    static const char kNoNumber[] = "Error: Unable to determine phone number from dial-in server.";
    SetError(r, kNoNumber);
    WSPSetRejectMessage(r.session, kNoNumber);
  }
  if (!r.error_text.empty()) return false;
  if (calls.require_password() && !CredentialsAccepted(r)) {
    SetError(r, "Username and password required", 407);
    return false;
  }
  if (!plat::StartsWithNoCase(r.url, "http://") && !plat::StartsWithNoCase(r.url, "https://")) {
    SetError(r, "Unsupported request type " + r.url);
    return false;
  }
  return true;
}

void Serve(WSPMethodRequest& r, const uint8_t* pdu) {
  const WSPMethodCalls& calls = MethodCalls();
  const uint8_t* const end = r.packet->data.data() + r.packet->data.size();
  r.type = pdu < end ? pdu[0] : 0;
  r.method = r.type == kWSPMethodPost ? "POST" : r.type == kWSPMethodHead ? "HEAD" : "GET";
  DebugLogf("Request:  %X (%s)", static_cast<unsigned>(r.type), r.method);
  if (r.connection_less() && !r.packet->data.empty()) r.transaction_id = r.packet->data[0];
  if (!ReadPdu(r, pdu, end)) {
    WriteDebugLog("Debug:  Corrupt PDU - length error");
    if (r.header) WTPSendAbort(r.packet, r.header, kWTPAbortUser, kWTPReasonProtoErr);
    return;
  }
  CheckPostBody(r);
  try {
    WSPBuildHeaderLines(r);
  } catch (const std::bad_alloc&) {
    // The request goes on without the phone's and the Connect's headers.
    r.header_lines.clear();
    r.has_header_lines = false;
  }
  r.level = WSPGetEncodingVersion(r.session);
  const std::string& home = Settings()->DefaultHomePage;
  if ((r.url.empty() || plat::StartsWithNoCase(r.url, "device:")) && !home.empty()) r.url = home.substr(0, kWSPUrlMax);

  if (Admitted(r)) {
    try {
      calls.fetch(r);
    } catch (const std::bad_alloc&) {
      r.response.clear();
      r.has_response = false;
      SetError(r, "Error:  Insufficient Memory to process request");
    }
  }
  calls.reply(r);
}

}  // namespace

void WSPProcessMethod(WSPSession* session, WTPTransaction* transaction, WDPPacket* packet,
                      const WTPHeaderInfo* header, const uint8_t* pdu) {
  WSPMethodRequest request;
  request.session = session;
  request.transaction = transaction;
  request.packet = packet;
  request.header = header;
  try {
    Serve(request, pdu);
  } catch (const std::exception&) {
    // Memory ran out on the way to the reply: the phone gets none (its WTP
    // times out); the dispatcher still ends the transaction.
  }
}

WSPMethodCalls DefaultMethodCalls() {
  WSPMethodCalls calls;
  calls.mm1_check_submit = MM1CheckSubmit;
  calls.wait_for_cli = WaitForRadiusCLI;
  calls.require_password = GetRequirePasswordWSP;
  calls.check_user_account = CheckUserAccount;
  calls.check_user_account_address = CheckUserAccountAddress;
  calls.fetch = WSPFetchContent;
  calls.reply = WSPSendReply;
  return calls;
}

const WSPMethodCalls& MethodCalls() { return current_calls; }

void SetMethodCallsForTest(const WSPMethodCalls* calls) { current_calls = calls ? *calls : DefaultMethodCalls(); }
