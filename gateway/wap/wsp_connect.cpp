// WSP Connect: capability negotiation, the session with its Connect headers
// and the ConnectReply. Runs on a WDP worker; no lock of its own. Lengths
// are compared with the bytes that remain, so no sum can wrap past a check.
#include "gateway/wap/wsp_connect.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/wap/wsp_header_decoder.h"
#include "gateway/wap/wsp_header_encoder.h"
#include "gateway/wap/wtp_result.h"
#include "gateway/wap/wtp_senders.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"

namespace {

constexpr uint8_t kWSPConnectReply = 0x02;
constexpr uint8_t kResultTTR = 0x12;     // Result with TTR: the reply may be segmented
constexpr uint8_t kResultGTRTTR = 0x16;  // Result with GTR and TTR: the phone takes no segments

// Capability identifiers the gateway reads; the reply sets their high bit.
enum Capability : uint8_t {
  kClientSduSize = 0,
  kServerSduSize = 1,
  kProtocolOptions = 2,
  kMethodMor = 3,
  kPushMor = 4,
  kClientMessageSize = 8,
  kServerMessageSize = 9,
};
// Protocol options kept in the echo: Push, Confirmed Push, Session Resume and
// Acknowledgement Headers; Large Data Transfer and the rest are cleared.
constexpr uint8_t kProtocolOptionsKept = 0xF0;

constexpr uint32_t kDelaySliceMs = 100;

// What the client offered, and what goes back.
struct Negotiation {
  bool client_sdu = false, server_sdu = false, options = false, method_mor = false, push_mor = false,
       client_message = false, server_message = false;
  uint32_t client_sdu_value = 0, server_sdu_value = 0, client_message_value = 0, server_message_value = 0;
  uint8_t options_value = 0, method_mor_value = 0, push_mor_value = 0;
  uint32_t max_message = kWSPDefaultMaxMessage;
};

bool ReadUintvarValue(const uint8_t* value, const uint8_t* end, uint32_t& out) {
  return WSPReadUintvar(value, end, out) == 1;
}

// Reads the capabilities of [cursor, end) in order; a capability whose
// length runs past end ends the reading.
void ReadCapabilities(const uint8_t* cursor, const uint8_t* end, const GatewaySettings& settings, Negotiation& n) {
  const uint32_t window = settings.WTPSarWindowSize ? settings.WTPSarWindowSize : 3;
  while (cursor < end) {
    uint32_t length = 0;
    if (!WSPReadUintvar(cursor, end, length)) return;
    if (length > static_cast<size_t>(end - cursor)) return;
    if (length == 0) continue;  // nothing to identify
    const uint8_t* value = cursor + 1;
    const uint8_t* value_end = cursor + length;
    const uint8_t id = cursor[0] & 0x7F;
    cursor = value_end;
    uint32_t v = 0;
    switch (id) {
      case kClientSduSize:
        if (!ReadUintvarValue(value, value_end, v)) break;
        DebugLogf("Capability:  Client SDU Size = %u", v);
        n.client_sdu = true;
        n.client_sdu_value = v;
        if (!n.client_message) n.max_message = v ? v : window * kWSPSduPerWindowSlot;
        break;
      case kServerSduSize:
        if (!ReadUintvarValue(value, value_end, v)) break;
        DebugLogf("Capability:  Server SDU Size = %u", v);
        n.server_sdu = true;
        n.server_sdu_value = v;
        break;
      case kProtocolOptions:
        if (value >= value_end) break;
        DebugLogf("Capability:  Protocol options = %u", static_cast<unsigned>(*value));
        n.options = true;
        n.options_value = *value & kProtocolOptionsKept;
        break;
      case kMethodMor:
        if (value >= value_end) break;
        DebugLogf("Capability:  Method MOR = %u", static_cast<unsigned>(*value));
        n.method_mor = true;
        n.method_mor_value = std::min(*value, settings.MethodMOR);
        break;
      case kPushMor:
        if (value >= value_end) break;
        DebugLogf("Capability:  Push MOR = %u", static_cast<unsigned>(*value));
        n.push_mor = true;
        n.push_mor_value = *value;
        break;
      case kClientMessageSize:
        if (!ReadUintvarValue(value, value_end, v)) break;
        DebugLogf("Capability:  Client Message Size = %u", v);
        n.client_message = true;
        n.client_message_value = v;
        n.max_message = v ? v : kWSPUnlimitedMessage;
        break;
      case kServerMessageSize:
        if (!ReadUintvarValue(value, value_end, v)) break;
        DebugLogf("Capability:  Server Message Size = %u", v);
        n.server_message = true;
        n.server_message_value = v;
        break;
      default:
        break;  // not negotiated by the gateway
    }
  }
}

void AddCapability(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& value) {
  WSPWriteUintvar(out, static_cast<uint32_t>(1 + value.size()));
  out.push_back(static_cast<uint8_t>(0x80 | id));
  out.insert(out.end(), value.begin(), value.end());
}

void AddUintvarCapability(std::vector<uint8_t>& out, uint8_t id, uint32_t v) {
  std::vector<uint8_t> value;
  WSPWriteUintvar(value, v);
  AddCapability(out, id, value);
}

std::vector<uint8_t> ReplyCapabilities(const Negotiation& n) {
  std::vector<uint8_t> out;
  if (n.client_sdu) AddUintvarCapability(out, kClientSduSize, n.client_sdu_value);
  if (n.server_sdu) AddUintvarCapability(out, kServerSduSize, n.server_sdu_value);
  if (n.options) AddCapability(out, kProtocolOptions, {n.options_value});
  if (n.method_mor) AddCapability(out, kMethodMor, {n.method_mor_value});
  if (n.push_mor) AddCapability(out, kPushMor, {n.push_mor_value});
  if (n.client_message) AddUintvarCapability(out, kClientMessageSize, n.max_message);
  if (n.server_message) AddUintvarCapability(out, kServerMessageSize, n.server_message_value);
  return out;
}

void AddTextHeader(std::vector<uint8_t>& out, const char* name, const std::string& value) {
  out.insert(out.end(), name, name + strlen(name) + 1);
  out.insert(out.end(), value.c_str(), value.c_str() + value.size() + 1);
}

std::vector<uint8_t> ReplyHeaders(uint8_t level, const std::string& home_page) {
  std::vector<uint8_t> out;
  static const char* const kVersions[] = {nullptr, nullptr, "1.2", "1.3", "1.4"};
  if (level >= 2 && level <= 4) AddTextHeader(out, "Encoding-Version", kVersions[level]);
  if (!home_page.empty()) AddTextHeader(out, "x-up-proxy-home-page", home_page);
  return out;
}

// A decoded Proxy-Authorization line for the debug log: its name and scheme
// without the credentials.
std::string WithoutCredentials(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  size_t pos = colon + 1;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const size_t scheme_end = line.find(' ', pos);
  return scheme_end == std::string::npos ? line : line.substr(0, scheme_end);
}

// The other-headers text for the debug log: lines that carry credentials
// (application headers named Authorization or Proxy-Authorization, in any
// case) keep only their name and scheme, Cookie lines (session secrets) only
// their name.
std::string OtherHeadersForLog(const std::string& other) {
  std::string out;
  size_t pos = 0;
  while (pos <= other.size()) {
    size_t eol = other.find("\r\n", pos);
    if (eol == std::string::npos) eol = other.size();
    const std::string line = other.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    const bool secret = plat::EqualsNoCase(name, "Authorization") || plat::EqualsNoCase(name, "Proxy-Authorization");
    if (pos != 0) out += "\r\n";
    if (plat::EqualsNoCase(name, "Cookie") && colon != std::string::npos)
      out += line.substr(0, colon + 1);
    else
      out += secret ? WithoutCredentials(line) : line;
    pos = eol + 2;
  }
  return out;
}

// Decodes the headers of [start, end) that the session keeps and stores
// them; returns the other-headers text stored.
std::string StoreConnectHeaders(WSPSession* session, const uint8_t* start, const uint8_t* end) {
  struct Kept {
    uint8_t code;
    void (*store)(WSPSession*, const char*);
  };
  static const Kept kKept[] = {
      {kWSPAccept, WSPSetAccept},           {kWSPAcceptCharset, WSPSetAcceptCharset},
      {kWSPAcceptLanguage, WSPSetAcceptLanguage}, {kWSPUserAgent, WSPSetUserAgent},
      {kWSPProfile, WSPSetProfile},         {kWSPProxyAuthorization, WSPSetProxyAuthorization},
  };
  std::vector<char> work(kWSPConnectHeaderWorkArea);
  for (const Kept& k : kKept) {
    if (!WSPDecodeHeaders(start, end, k.code, work.data(), work.size())) continue;
    // Decoded values hold no CR or LF: every line break is the decoder's.
    if (k.code == kWSPProxyAuthorization)
      WriteDebugLog(EscapeControlBytes(WithoutCredentials(work.data()), true).c_str());
    else
      WriteDebugLog(EscapeControlBytes(work.data(), true).c_str());
    k.store(session, work.data());
  }
  // Encoding-Version first, then every application header with a text value.
  std::string other;
  if (WSPDecodeHeaders(start, end, kWSPEncodingVersion, work.data(), work.size())) other = work.data();
  if (WSPDecodeHeaders(start, end, kWSPApplicationHeaders, work.data(), work.size())) {
    if (!other.empty()) other += "\r\n";
    other += work.data();
  }
  if (!other.empty()) {
    WriteDebugLog(EscapeControlBytes(OtherHeadersForLog(other), true).c_str());
    WSPSetOtherHeaders(session, other.c_str());
  }
  return other;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Level of one "Encoding-Version:" value (text after the colon); 0 when the
// value does not begin with a digit after blanks (the line does not count).
uint8_t LevelOfValue(const std::string& line, size_t pos) {
  auto at = [&](size_t i) { return i < line.size() ? line[i] : '\0'; };
  while (IsBlank(at(pos))) ++pos;
  const char major = at(pos);
  if (!IsDigit(major)) return 0;
  if (major >= '2') return 4;
  const char next = at(pos + 1);
  if (IsDigit(next)) return 4;  // a major version of two digits
  if (next != '.') return 1;
  const char minor = at(pos + 2);
  if (!IsDigit(minor)) return 1;
  if (minor >= '4') return 4;
  if (minor == '3') return 3;
  if (minor == '2') return 2;
  return 1;
}

bool PauseWhileRunning(uint32_t ms) {
  const uint32_t start = plat::TickMs();
  while (StopFlag.load() == 0) {
    const uint32_t elapsed = plat::TickMs() - start;
    if (elapsed >= ms) return true;
    plat::SleepMs(std::min(ms - elapsed, kDelaySliceMs));
  }
  return false;
}

}  // namespace

uint8_t WSPEncodingLevelOf(const std::string& other_headers) {
  static const char kName[] = "Encoding-Version:";
  constexpr size_t kNameLength = sizeof kName - 1;
  uint8_t level = 1;
  size_t start = 0;
  while (start <= other_headers.size()) {
    size_t eol = other_headers.find('\n', start);
    if (eol == std::string::npos) eol = other_headers.size();
    std::string line = other_headers.substr(start, eol - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= kNameLength) {
      bool match = true;
      for (size_t i = 0; i < kNameLength && match; ++i)
        match = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(kName[i]));
      if (match) {
        const uint8_t l = LevelOfValue(line, kNameLength);
        if (l) level = l;
      }
    }
    start = eol + 1;
  }
  return level;
}

WSPSessionHandle WSPProcessConnect(WTPTransaction* transaction, WDPPacket* packet, const WTPHeaderInfo* header,
                                   const uint8_t* pdu) {
  WTPHeaderInfo no_header;
  if (!header) header = &no_header;
  const uint8_t* const end = packet->data.data() + packet->data.size();
  const auto settings = Settings();

  // Type and version, then the two lengths; what they count must fit the datagram.
  const uint8_t* cursor = pdu;
  uint32_t caps_length = 0, headers_length = 0;
  bool fits = end - cursor >= 2;
  if (fits) {
    cursor += 2;
    fits = WSPReadUintvar(cursor, end, caps_length) && WSPReadUintvar(cursor, end, headers_length);
  }
  if (fits) {
    DebugLogf("Capability len:  %u", caps_length);
    DebugLogf("Header len:  %u", headers_length);
    const size_t remaining = static_cast<size_t>(end - cursor);
    fits = caps_length <= remaining && headers_length <= remaining - caps_length;
  }
  if (!fits) {
    WriteDebugLog("Debug:  Corrupt PDU - length error");
    WTPSendAbort(packet, header, kWTPAbortUser, kWTPReasonProtoErr);
    return {};
  }
  const uint8_t* const caps = cursor;
  const uint8_t* const headers = caps + caps_length;
  const uint8_t* const headers_end = headers + headers_length;

  WSPSessionHandle session = WSPAllocSessionHandle(packet->peer_address(), packet->peer_port());
  try {
    Negotiation negotiation;
    ReadCapabilities(caps, headers, *settings, negotiation);
    if (!session) {
      WTPSendAbort(packet, header, kWTPAbortUser, kWTPReasonConnectErr);
      return {};
    }
    WSPSetMaxMessageSize(session.get(), negotiation.max_message);
    const uint8_t level = WSPEncodingLevelOf(StoreConnectHeaders(session.get(), headers, headers_end));
    WSPSetEncodingVersion(session.get(), level);

    const std::vector<uint8_t> reply_caps = ReplyCapabilities(negotiation);
    const std::vector<uint8_t> reply_headers = ReplyHeaders(level, settings->DefaultHomePage);
    std::vector<uint8_t> reply = {header->sar_supported ? kResultTTR : kResultGTRTTR, WTPResponderTidHigh(*header),
                                  WTPResponderTidLow(*header), kWSPConnectReply};
    WSPWriteUintvar(reply, WSPGetSessionId(session.get()));
    WSPWriteUintvar(reply, static_cast<uint32_t>(reply_caps.size()));
    WSPWriteUintvar(reply, static_cast<uint32_t>(reply_headers.size()));
    reply.insert(reply.end(), reply_caps.begin(), reply_caps.end());
    reply.insert(reply.end(), reply_headers.begin(), reply_headers.end());

    if (settings->ConnectDelay > 0) PauseWhileRunning(settings->ConnectDelay);
    DebugLogf("Sending %u bytes", static_cast<unsigned>(reply.size()));
    WTPSendResult(session.get(), transaction, packet, header, reply.data(), static_cast<uint32_t>(reply.size()));
  } catch (const std::bad_alloc&) {
    // Memory ran out before the reply went out: the Connect was not served.
    WTPSendAbort(packet, header, kWTPAbortUser, kWTPReasonConnectErr);
  }
  return session;
}
