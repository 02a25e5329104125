// WSP method invocation: serves one Get, Post or Head of a WAP 1.x phone.
// Reads the request PDU, builds the phone's header lines, applies the
// admission rules (MMS throttle, session refusal, subscriber number,
// credentials, scheme), fetches the content and answers with a WSP Reply or
// an error card, delivered as the WTP Result (or once, connectionless).
//
// Runs on a WDP worker, several at once for one session (one per open
// transaction). Everything per request lives in a WSPMethodRequest on the
// worker's stack; the session is reached only through its own functions,
// which take its locks. No lock is held while the worker waits for the
// subscriber number, the throttle, the content server or the phone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/wap/wdp_packet.h"
#include "gateway/wap/wtp_transactions.h"

struct WSPSession;

// WSP method PDU types; any other type of a connectionless request is served
// as a Get.
inline constexpr uint8_t kWSPMethodGet = 0x40;
inline constexpr uint8_t kWSPMethodHead = 0x42;
inline constexpr uint8_t kWSPMethodPost = 0x60;

// Characters kept of the URI, of an error text and of the Referer and
// User-Agent values written to the access log.
inline constexpr size_t kWSPUrlMax = 2047;
inline constexpr size_t kWSPErrorTextMax = 1023;
inline constexpr size_t kWSPLogValueMax = 499;
// The request's header-lines block and the outgoing request: each append is
// cut at this many characters.
inline constexpr size_t kWSPRequestBlockMax = 32768;

// One request on its way through the method handler, the request builder,
// the fetch and the reply (all on one worker).
struct WSPMethodRequest {
  WSPSession* session = nullptr;
  WTPTransaction* transaction = nullptr;  // none for connectionless requests
  WDPPacket* packet = nullptr;
  const WTPHeaderInfo* header = nullptr;  // none for connectionless requests

  uint8_t type = kWSPMethodGet;
  const char* method = "GET";  // "GET", "POST" or "HEAD"
  uint8_t transaction_id = 0;  // byte 0 of a connectionless datagram, echoed in the reply
  std::string url;             // at most kWSPUrlMax characters, up to the first NUL

  // The encoded request headers, inside the packet's data.
  const uint8_t* headers = nullptr;
  const uint8_t* headers_end = nullptr;
  std::string post_content_type;  // decoded, at most 511 characters
  const uint8_t* body = nullptr;  // Post body inside the packet's data (body_length bytes)
  size_t body_length = 0;
  bool mms_refused = false;

  int utf8 = 1;       // the phone accepts UTF-8
  uint8_t level = 1;  // the session's WSP encoding level

  bool has_header_lines = false;  // false when the block could not be made
  std::string header_lines;       // "\r\n"-ended lines, first the Accept line
  bool own_cookies = false;       // the phone sent a Cookie header itself
  std::string referer;            // values for the access log
  std::string user_agent;

  // Parts of the URL (filled by the fetch).
  bool https = false;
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string path;

  std::string error_text;  // non-empty turns the reply into the error card
  uint16_t status = 0;     // HTTP status of the reply, 0 while unknown

  bool has_response = false;
  std::string response;  // the whole HTTP response (status line, headers, body)

  bool connection_less() const { return header == nullptr; }
};

// Serves the request PDU at pdu (inside the packet's data, up to its end) for
// the client's session (the caller's use). transaction and header are null
// for connectionless requests. A length error is answered with a user Abort
// 0xE0 (connection-oriented) or not at all; every other request gets one
// reply unless memory runs out.
void WSPProcessMethod(WSPSession* session, WTPTransaction* transaction, WDPPacket* packet,
                      const WTPHeaderInfo* header, const uint8_t* pdu);

// The calls the handler makes into the admission services and the fetch and
// reply stages. They are the real functions; tests put their own in.
struct WSPMethodCalls {
  int (*mm1_check_submit)();
  int (*wait_for_cli)(WSPSession* session);
  int (*require_password)();
  int (*check_user_account)(const char* user, const char* password);
  int (*check_user_account_address)(const char* address);
  void (*fetch)(WSPMethodRequest& request);
  void (*reply)(WSPMethodRequest& request);
};

WSPMethodCalls DefaultMethodCalls();
const WSPMethodCalls& MethodCalls();
// Replaces the calls (null restores the real ones). Tests only, while no
// worker runs.
void SetMethodCallsForTest(const WSPMethodCalls* calls);
