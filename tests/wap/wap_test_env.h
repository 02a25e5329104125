// Shared fixture of the WAP transport tests: a gateway-side UDP socket and a
// phone socket, both on 127.0.0.1 with ports of the system's choosing, so
// that PDUs the gateway sends can be read back byte for byte; packets built
// as if received on a WAP port from the phone; and stand-ins for the client
// session table and the WSP and SAR handlers that record every call and
// check that each session use is given back.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/core/stats.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "gateway/wap/wdp_sockets.h"
#include "gateway/wap/wtp_dispatch.h"
#include "gateway/wap/wtp_transactions.h"
#include "tests/core/core_test_env.h"

using Bytes = std::vector<uint8_t>;

// One call seen by a stand-in handler.
struct HandlerCall {
  std::string what;        // "connect", "method", "segment"
  WSPSession* session = nullptr;
  bool with_transaction = false;
  bool with_header = false;
  uint16_t tid = 0;
  Bytes wsp;               // from the PDU position to the end of the datagram
};

// Stand-ins for the WSP and SAR handlers that record their calls. The
// stand-in Connect makes the client's session as the real one does; the
// stand-in method can leave the session refused or run a hook.
class Recorder {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }

  void Reset() {
    std::lock_guard<std::mutex> g(m);
    freed_peers.clear();
    calls.clear();
    reject_next_method = false;
    on_method = nullptr;
  }

  std::vector<HandlerCall> Calls() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }

  WDPDispatchCalls Install() {
    WDPDispatchCalls c = DefaultDispatchCalls();
    c.process_connect = [](WTPTransaction* t, WDPPacket* p, const WTPHeaderInfo* h, const uint8_t* pdu) {
      Get().Record("connect", nullptr, t, p, h, pdu);
      return WSPAllocSessionHandle(p->peer_address(), p->peer_port());
    };
    c.process_method = [](WSPSession* s, WTPTransaction* t, WDPPacket* p, const WTPHeaderInfo* h,
                          const uint8_t* pdu) {
      Recorder& r = Get();
      r.Record("method", s, t, p, h, pdu);
      if (r.reject_next_method.exchange(false)) WSPSetRejectMessage(s, "refused");
      if (r.on_method) r.on_method(p);
    };
    c.sar_process_segment = [](WSPSession* s, WDPPacket* p, const WTPHeaderInfo* h, const uint8_t* pdu) {
      Get().Record("segment", s, nullptr, p, h, pdu);
    };
    c.sar_free_peer = [](uint32_t a, uint16_t p) {
      Recorder& r = Get();
      std::lock_guard<std::mutex> g(r.m);
      r.freed_peers.emplace_back(a, p);
    };
    return c;
  }

  void Record(const char* what, WSPSession* s, WTPTransaction* t, WDPPacket* p, const WTPHeaderInfo* h,
              const uint8_t* pdu) {
    HandlerCall call;
    call.what = what;
    call.session = s;
    call.with_transaction = t != nullptr;
    call.with_header = h != nullptr;
    call.tid = h ? h->tid : 0;
    const uint8_t* end = p->data.data() + p->data.size();
    call.wsp.assign(pdu, end);
    std::lock_guard<std::mutex> g(m);
    calls.push_back(call);
  }

  std::mutex m;
  std::vector<std::pair<uint32_t, uint16_t>> freed_peers;
  std::vector<HandlerCall> calls;
  std::atomic<bool> reject_next_method{false};
  void (*on_method)(WDPPacket*) = nullptr;
};

class WapTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    GatewaySettings s;
    s.Debug = 1;
    PublishSettings(s);
    WTPInitTransactionTable();
    PublishRadiusSettings(RadiusSettings{});
    RadiusInitSessionTable();
    WSPInitSessionTable();
    Recorder::Get().Reset();
    calls_ = Recorder::Get().Install();
    SetDispatchCallsForTest(&calls_);
    gateway_ = plat::AdoptSocket(UdpSocket(&gateway_address_));
    phone_fd_ = UdpSocket(&phone_address_);
  }

  void TearDown() override {
    EXPECT_EQ(SessionUses(), 0u) << "a session use was not given back";
    SetDispatchCallsForTest(nullptr);
    WSPInitSessionTable();
    WTPInitTransactionTable();
    plat::CloseWakingSocket(gateway_);
    if (phone_fd_ >= 0) close(phone_fd_);
    CoreEnvTest::TearDown();
  }

  // Uses held on all sessions of the table.
  static uint32_t SessionUses() {
    uint32_t uses = 0;
    for (uint32_t b = 0; b < kWSPSessionBuckets; ++b) {
      WSPSessionBucketLock lock(b);
      for (const WSPSession* s : lock.Sessions()) uses += s->UseCount;
    }
    return uses;
  }

  // A session of (address, port) that nobody holds; its record.
  static WSPSession* AddSession(uint32_t address, uint16_t port) {
    WSPSessionHandle h = WSPAllocSessionHandle(address, port);
    return h.get();
  }

  static bool HasSession(uint32_t address, uint16_t port) { return static_cast<bool>(WSPFindSession(address, port)); }

  // A UDP socket on 127.0.0.1 with a port of the system's choosing.
  static int UdpSocket(sockaddr_in* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *address = a;
    return fd;
  }

  // A packet from the phone as received on local_port.
  WDPPacketPtr Packet(const Bytes& data, uint16_t local_port = kWDPPortConnectionOriented) {
    auto p = std::make_unique<WDPPacket>();
    p->socket = gateway_;
    p->local_port = local_port;
    p->peer = phone_address_;
    p->data = data;
    return p;
  }

  void Dispatch(const Bytes& data, uint16_t local_port = kWDPPortConnectionOriented) {
    WDPPacketPtr p = Packet(data, local_port);
    WDPProcessPacket(p.get());
  }

  // Every datagram already queued at the phone (loopback delivers at once).
  std::vector<Bytes> Sent() {
    std::vector<Bytes> out;
    uint8_t buf[70000];
    ssize_t n;
    while ((n = recv(phone_fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) out.emplace_back(buf, buf + n);
    return out;
  }

  // The next datagram at the phone, waiting for it at most 10 s; empty on none.
  Bytes NextSent() {
    pollfd p{phone_fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return {};
    uint8_t buf[70000];
    const ssize_t n = recv(phone_fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? Bytes{} : Bytes(buf, buf + n);
  }

  // Sends data from the phone to address.
  void SendFromPhone(const sockaddr_in& to, const Bytes& data) {
    sendto(phone_fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  uint32_t phone_ip() const { return phone_address_.sin_addr.s_addr; }
  uint16_t phone_port() const { return phone_address_.sin_port; }

  static uint32_t Word(StatsWordIndex i) { return StatsWord(i).load(); }

  // Polls done() for at most 10 s.
  static bool WaitFor(const std::function<bool()>& done) {
    const uint32_t start = plat::TickMs();
    while (!done()) {
      if (plat::TickMs() - start > 10000) return false;
      plat::SleepMs(1);
    }
    return true;
  }

  std::string DebugLog() { return Read("WAPDEBUG.LOG"); }

  WDPDispatchCalls calls_{};
  plat::SocketRef gateway_;
  sockaddr_in gateway_address_{};
  int phone_fd_ = -1;
  sockaddr_in phone_address_{};
};
