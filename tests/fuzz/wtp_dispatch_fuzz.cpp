// Fuzz target for the packet dispatcher, which reads every WAP datagram a
// phone sends: the WTP header, the transport information items, the
// concatenation lengths, acknowledgements stored for transactions and the
// push relay request. The first input byte picks the port (bit 0: the
// connectionless port) and a waiting transaction (bit 1); the rest is the
// datagram, held in a block of exactly its size so that any read past the
// end hits the address sanitizer. Split parts are processed in turn on this
// thread instead of by workers. Packets carry no socket, so nothing is sent.
// Get, Post and Head requests reach the method handler, whose fetch is a
// stand-in: it builds the outgoing request text and answers with a response
// made of the URL's own bytes (status line, headers, body), so the reply
// stage reads outside input too without any connection being made.
// Segments reach the reassembly; a concatenation of segments can join a
// message, whose Invoke is processed in turn like a split part. The
// reassembly table starts and ends each input empty.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/process_state.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/wap/wsp_method.h"
#include "gateway/wap/wsp_request.h"
#include "gateway/wap/wtp_dispatch.h"
#include "gateway/wap/wtp_sar.h"
#include "gateway/wap/wtp_transactions.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::deque<WDPPacketPtr>* pending = nullptr;

WDPHandOver KeepForLater(WDPPacketPtr& packet) {
  Check(packet && packet->child == 1 && !packet->data.empty());
  pending->push_back(std::move(packet));
  return kWDPHandedToParked;
}

WDPPacketPtr Make(const uint8_t* data, size_t size, uint16_t port) {
  auto p = std::make_unique<WDPPacket>();
  p->local_port = port;
  p->peer.sin_family = AF_INET;
  p->peer.sin_addr.s_addr = htonl(0x7F000001);
  p->peer.sin_port = htons(40000);
  p->data.assign(data, data + size);
  p->data.shrink_to_fit();
  return p;
}

// The fetch stand-in: the request text is built as for a direct fetch, and
// the URL after its scheme becomes the response ("|" stands for a line end).
void FetchFromUrl(WSPMethodRequest& r) {
  r.host = "fuzz.example";
  r.port = 80;
  r.path = "/";
  const std::string request = WSPBuildRequest(r, WSPRequestIdentity{}, false);
  Check(request.size() <= kWSPRequestBlockMax);
  std::string response = r.url.substr(r.url.find("//") == std::string::npos ? 0 : r.url.find("//") + 2);
  for (char& c : response)
    if (c == '|') c = '\n';
  r.response = response;
  r.has_response = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WDPDispatchCalls calls = [] {
    WDPDispatchCalls c = DefaultDispatchCalls();
    c.hand_to_worker = KeepForLater;
    return c;
  }();
  SetDispatchCallsForTest(&calls);
  static const WSPMethodCalls method_calls = [] {
    WSPMethodCalls c = DefaultMethodCalls();
    c.fetch = FetchFromUrl;
    return c;
  }();
  SetMethodCallsForTest(&method_calls);
  // Nobody answers the replies: with the stop flag set every result delivery
  // gives up at once instead of waiting for acknowledgements.
  StopFlag.store(1);
  WTPSarInitTable();
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const uint16_t port = (choice & 1) ? kWDPPortConnectionLess : kWDPPortConnectionOriented;
  const uint8_t* datagram = data + 1;
  const size_t length = size - 1;

  // The header reader and the item walk stay inside the datagram.
  WTPHeaderInfo header;
  WTPParseHeader(datagram, length, &header);
  Check(header.pdu_type <= 7);
  const long offset = WTPDataOffset(datagram, length, header);
  Check(offset < 0 || static_cast<size_t>(offset) <= length);
  if (offset >= 0) Check(static_cast<size_t>(offset) >= header.header_length);

  // A transaction waiting for this TID receives the acknowledgement.
  WTPTransactionRef waiting;
  if (choice & 2) waiting = WTPAllocTransaction(htonl(0x7F000001), htons(40000), header.tid);

  std::deque<WDPPacketPtr> parts;
  pending = &parts;
  parts.push_back(Make(datagram, length, port));
  while (!parts.empty()) {
    WDPPacketPtr p = std::move(parts.front());
    parts.pop_front();
    WDPProcessPacket(p.get());
  }
  pending = nullptr;

  if (waiting) {
    std::vector<uint8_t> stored;
    if (WTPTakeLastPdu(waiting.get(), &stored)) Check(stored.size() <= kWTPLastPduMax && stored.size() <= length);
    WTPReleaseTransaction(waiting);
    WTPFreeTransaction(htonl(0x7F000001), htons(40000), header.tid);
  }
  Check(WTPTransactionCount() == 0);
  // Nobody holds a message any more, so the client's are all dropped at once.
  WTPSarFreePeer(htonl(0x7F000001), htons(40000));
  Check(WTPSarCount() == 0);
  return 0;
}
