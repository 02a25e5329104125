// The proxy's own answers. Runs on connection threads; no shared state.
#include "gateway/proxy/own_answers.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/core/logs.h"
#include "gateway/core/stats.h"
#include "gateway/proxy/socket_util.h"

// The empty string, not null, lets SendOwnAnswer print no connection header for a kept client that
// is not HTTP/1.0.
const char* KeepAliveChoice(uint32_t client_keep_alive, uint32_t http10) {
  if (!client_keep_alive) return kConnectionClose;
  return http10 ? kProxyConnectionKeepAlive : "";
}

int SendOwnAnswer(int sock, const char* status_line, const char* connection_header, const char* text) {
  char head[256];
  // Content-length is the length of text alone, since text is appended after the head.
  snprintf(head, sizeof head, "%s\r\n%sContent-type: text/plain\r\nContent-length: %u\r\n\r\n", status_line,
           connection_header ? connection_header : "", static_cast<unsigned>(std::strlen(text)));
  std::string answer = head;
  answer += text;
  WriteDebugLog(answer.c_str());
  const int sent = SendData(sock, answer.data(), static_cast<uint32_t>(answer.size()));
  // Only a positive result is counted as bytes out; a failed send adds nothing.
  if (sent > 0) StatsBytesOut(static_cast<uint32_t>(sent));
  return sent;
}

void SendRefusal(int sock, RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::kNone:
      return;
    case RequestRefusal::kHeaderTooLarge:
      SendOwnAnswer(sock, kStatus431, kConnectionClose, kHeaderTooLargeText);
      return;
    case RequestRefusal::kBodyTooLarge:
      SendOwnAnswer(sock, kStatus413, kConnectionClose, kBodyTooLargeText);
      return;
    case RequestRefusal::kUnsupported:
      SendOwnAnswer(sock, kStatus400, kConnectionClose, kUnsupportedRequestText);
      return;
    // The ICAP refusal is one fixed text with no body. It bypasses SendOwnAnswer, so it gets no
    // content type or connection header.
    case RequestRefusal::kIcapBadRequest: {
      WriteDebugLog(kIcapBadRequest);
      const int sent = SendString(sock, kIcapBadRequest);
      if (sent > 0) StatsBytesOut(static_cast<uint32_t>(sent));
      return;
    }
  }
}
