// Shared fixture of the WSP method tests: a session for the phone, requests
// served by the real WSPProcessMethod with the admission services and the
// fetch replaced by stand-ins that record what they were asked, and the
// reply read back from the phone's socket and split into its parts.
#pragma once
#include <functional>
#include <string>

#include "gateway/wap/wsp_method.h"
#include "gateway/wap/wsp_reply.h"
#include "tests/wap/wap_test_env.h"

inline Bytes MText(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

inline Bytes MCat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes MUintvar(uint32_t v) {
  Bytes out{static_cast<uint8_t>(v & 0x7F)};
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

// WSP method PDUs.
inline Bytes GetPdu(const std::string& uri, const Bytes& headers = {}, uint8_t type = 0x40) {
  return MCat({{type}, MUintvar(static_cast<uint32_t>(uri.size())), Bytes(uri.begin(), uri.end()), headers});
}
inline Bytes PostPdu(const std::string& uri, const Bytes& content_type, const Bytes& headers, const Bytes& body) {
  return MCat({{0x60}, MUintvar(static_cast<uint32_t>(uri.size())),
               MUintvar(static_cast<uint32_t>(content_type.size() + headers.size())), Bytes(uri.begin(), uri.end()),
               content_type, headers, body});
}

// A WSP Reply split into its parts (the WTP part is 3 bytes, or 1 for a
// connectionless reply).
struct ParsedReply {
  bool ok = false;
  Bytes wtp;
  uint8_t status = 0;
  Bytes content_type;
  Bytes headers;
  Bytes body;
};

inline ParsedReply ParseReply(const Bytes& pdu, size_t wtp_length = 3) {
  ParsedReply r;
  if (pdu.size() < wtp_length + 3 || pdu[wtp_length] != 0x04) return r;
  r.wtp.assign(pdu.begin(), pdu.begin() + static_cast<long>(wtp_length));
  r.status = pdu[wtp_length + 1];
  size_t pos = wtp_length + 2;
  uint32_t headers_length = 0;
  while (pos < pdu.size()) {
    const uint8_t b = pdu[pos++];
    headers_length = (headers_length << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  if (headers_length > pdu.size() - pos) return r;
  const Bytes block(pdu.begin() + static_cast<long>(pos), pdu.begin() + static_cast<long>(pos + headers_length));
  r.body.assign(pdu.begin() + static_cast<long>(pos + headers_length), pdu.end());
  size_t type_length = 1;
  if (!block.empty() && block[0] < 0x1F) type_length = 1 + block[0];
  else if (!block.empty() && block[0] < 0x80) type_length = std::find(block.begin(), block.end(), 0) - block.begin() + 1;
  if (type_length > block.size()) return r;
  r.content_type.assign(block.begin(), block.begin() + static_cast<long>(type_length));
  r.headers.assign(block.begin() + static_cast<long>(type_length), block.end());
  r.ok = true;
  return r;
}

// True when needle occurs in hay.
inline bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// What the stand-ins saw, and what they answer.
struct MethodStubs {
  int mm1 = 1;
  int cli_missing = 0;
  int require_password = 0;
  int account_ok = 0;
  int address_ok = 0;
  std::string user, password, address;
  bool fetched = false;
  WSPMethodRequest seen;  // a copy of the request as the fetch got it
  std::function<void(WSPMethodRequest&)> answer;  // fills the response or the error

  static MethodStubs& Get() {
    static MethodStubs s;
    return s;
  }
  static WSPMethodCalls Calls() {
    WSPMethodCalls c = DefaultMethodCalls();
    c.mm1_check_submit = [] { return Get().mm1; };
    c.wait_for_cli = [](WSPSession*) { return Get().cli_missing; };
    c.require_password = [] { return Get().require_password; };
    c.check_user_account = [](const char* user, const char* password) {
      Get().user = user;
      Get().password = password;
      return Get().account_ok;
    };
    c.check_user_account_address = [](const char* address) {
      Get().address = address;
      return Get().address_ok;
    };
    c.fetch = [](WSPMethodRequest& r) {
      MethodStubs& s = Get();
      s.fetched = true;
      s.seen = r;
      if (s.answer) s.answer(r);
    };
    return c;
  }
};

// A response the stand-in fetch hands to the reply.
inline std::function<void(WSPMethodRequest&)> Respond(const std::string& response) {
  return [response](WSPMethodRequest& r) {
    r.response = response;
    r.has_response = true;
  };
}

class WspMethodTest : public WapTest {
 protected:
  void SetUp() override {
    WapTest::SetUp();
    MethodStubs::Get() = MethodStubs{};
    calls_method_ = MethodStubs::Calls();
    SetMethodCallsForTest(&calls_method_);
    session_ = WSPAllocSessionHandle(phone_ip(), phone_port());
    // As the settings thread reads a TOLVA.INI without the key.
    Change([](GatewaySettings& s) { s.AcceptAllMimeTypes = 1; });
  }
  void TearDown() override {
    session_.reset();
    SetMethodCallsForTest(nullptr);
    WapTest::TearDown();
  }

  void Change(const std::function<void(GatewaySettings&)>& change) {
    GatewaySettings s = *Settings();
    change(s);
    PublishSettings(s);
  }

  // Serves wsp as the WSP part of an Invoke with TID 1 (connection-oriented,
  // no transaction: the reply goes out once) or as a connectionless datagram
  // with transaction id 7; returns what the phone got (empty for nothing).
  Bytes Serve(const Bytes& wsp, bool connection_less = false, uint8_t invoke_byte0 = 0x0A) {
    if (connection_less) {
      WSPSessionHandle cl = WSPAllocSessionHandle(phone_ip(), 0);
      WDPPacketPtr p = Packet(MCat({{0x07}, wsp}), kWDPPortConnectionLess);
      WSPProcessMethod(cl.get(), nullptr, p.get(), nullptr, p->data.data() + 1);
    } else {
      WDPPacketPtr p = Packet(MCat({{invoke_byte0, 0x00, 0x01, 0x12}, wsp}));
      WTPHeaderInfo header;
      WTPParseHeader(p->data.data(), p->data.size(), &header);
      WSPProcessMethod(session_.get(), nullptr, p.get(), &header, p->data.data() + 4);
    }
    const std::vector<Bytes> sent = Sent();
    return sent.empty() ? Bytes{} : sent.front();
  }

  ParsedReply ServeReply(const Bytes& wsp, bool connection_less = false) {
    return ParseReply(Serve(wsp, connection_less), connection_less ? 1 : 3);
  }

  std::string ErrorLog() { return ReadDayLog("ERROR-"); }
  std::string AccessLog() { return ReadDayLog("TOLVA-"); }

  std::string ReadDayLog(const std::string& prefix) {
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) return Read(e.path().filename().string());
    return "";
  }

  WSPMethodCalls calls_method_{};
  WSPSessionHandle session_;
};
