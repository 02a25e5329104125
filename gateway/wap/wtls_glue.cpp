// WTLS glue between the WDP side and the WTLS layer. The manager is called
// concurrently by many WDP workers; its callbacks run on the calling worker.
// The glue's own state is the support object and manager (made once at
// start, kept for the process) and the 9202/9203 socket arrays of the WDP
// side (filled once at start).
#include "gateway/wap/wtls_glue.h"

#include <arpa/inet.h>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <sys/socket.h>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "gateway/core/tls.h"
#include "gateway/wap/wdp_sockets.h"
#include "gateway/wap/wtls_identity.h"
#include "gateway/wap/wtls_session_files.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/ipv4.h"

const CWTLS_CipherSuite WTLSCipherSuites128[] = {
    {CWTLS_RC5_CBC, CWTLS_SHA},
    {CWTLS_RC5_CBC, CWTLS_SHA_40},
    {CWTLS_RC5_CBC, CWTLS_SHA_80},
    {CWTLS_RC5_CBC, CWTLS_MD5},
    {CWTLS_3DES_CBC_EDE, CWTLS_SHA},
    {CWTLS_3DES_CBC_EDE, CWTLS_MD5_80},
    {0, 0},
};

const CWTLS_CipherSuite WTLSCipherSuitesAll[] = {
    {CWTLS_RC5_CBC, CWTLS_SHA},
    {CWTLS_RC5_CBC, CWTLS_SHA_40},
    {CWTLS_RC5_CBC, CWTLS_SHA_80},
    {CWTLS_RC5_CBC_56, CWTLS_SHA_80},
    {CWTLS_RC5_CBC, CWTLS_MD5},
    {CWTLS_DES_CBC, CWTLS_SHA},
    {CWTLS_DES_CBC, CWTLS_MD5},
    {CWTLS_3DES_CBC_EDE, CWTLS_SHA},
    {CWTLS_3DES_CBC_EDE, CWTLS_MD5_80},
    {0, 0},
};

namespace {

// Set once by InitWTLS before the ports are bound; read by the workers.
std::atomic<CWTLS_Manager*> wtls_manager{nullptr};

// The layer's own handlers for the events the glue does not use.
void* ReturnNull(CWTLS_ConnectionId) { return nullptr; }

const CWTLS_TransportCallbacks WTLSTransportCallbacks = {WTLSCallback_unitDataReq, nullptr};
const CWTLS_EventCallbacks WTLSEventCallbacks = {WTLSCallback_unitDataInd, ReturnNull, ReturnNull};

// Logs "<call>(): Error %d (%s)" for a negative result; true when it failed.
bool Failed(int rc, const char* format) {
  if (rc >= 0) return false;
  DebugLogf(format, rc, CWTLS_ErrorText(rc));
  return true;
}

// The local address and port (host order) of a socket; zeros when unknown.
void LocalAddressOf(const plat::SocketRef& socket, uint32_t* address, uint16_t* port) {
  *address = 0;
  *port = 0;
  if (!socket) return;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  *address = ntohl(local.sin_addr.s_addr);
  *port = ntohs(local.sin_port);
}

CWTLS_ConnectionAddress AddressOfPacket(const WDPPacket& packet) {
  CWTLS_ConnectionAddress a{};
  a.remote_address = ntohl(packet.peer.sin_addr.s_addr);
  a.remote_port = ntohs(packet.peer.sin_port);
  LocalAddressOf(packet.socket, &a.local_address, &a.local_port);
  return a;
}

std::string HostAddressText(uint32_t host_order) { return plat::IPv4Text(htonl(host_order)); }

// Sends bytes from socket to the peer; true when sendto did not fail.
bool SendTo(const plat::SocketRef& socket, const sockaddr_in& to, const uint8_t* data, size_t length) {
  if (!socket || socket->closing()) return false;
  ssize_t rc;
  do {
    rc = ::sendto(socket->fd(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc < 0 && errno == EINTR);
  return rc >= 0;
}

// The no_connection alert goes to one source address at most
// kWTLSAlertsPerSecond times a second (kWTLSAlertsPerSecond at once after a
// second of quiet): a phone that lost its connection learns it at once, and a
// forged sender cannot have the gateway send alerts to another address at a
// rate of its choosing. The addresses are kept while they have used part of
// their allowance, at most kWTLSAlertSources of them; when all are in use a
// new address gets no alert.
constexpr uint32_t kWTLSAlertSources = 4096;

class AlertLimiter {
 public:
  bool Take(uint32_t address) {
    const uint32_t now = plat::TickMs();
    std::lock_guard<std::mutex> guard(lock_);
    auto it = buckets_.find(address);
    if (it == buckets_.end()) {
      // The whole table is looked through at most every 100 ms.
      if (buckets_.size() >= kWTLSAlertSources && static_cast<uint32_t>(now - forgotten_ms_) >= 100) {
        forgotten_ms_ = now;
        Forget(now);
      }
      if (buckets_.size() >= kWTLSAlertSources) return false;
      it = buckets_.emplace(address, Bucket{kWTLSAlertsPerSecond * 1000, now}).first;
    }
    Bucket& b = it->second;
    Refill(b, now);
    if (b.milli_tokens < 1000) return false;
    b.milli_tokens -= 1000;
    return true;
  }

 private:
  struct Bucket {
    uint64_t milli_tokens;  // thousandths of an alert
    uint32_t refilled_ms;
  };
  static void Refill(Bucket& b, uint32_t now) {
    const uint64_t elapsed = static_cast<uint32_t>(now - b.refilled_ms);
    b.milli_tokens = std::min<uint64_t>(kWTLSAlertsPerSecond * 1000, b.milli_tokens + elapsed * kWTLSAlertsPerSecond);
    b.refilled_ms = now;
  }
  // Drops the addresses whose allowance is whole again.
  void Forget(uint32_t now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      Refill(it->second, now);
      it = it->second.milli_tokens >= kWTLSAlertsPerSecond * 1000 ? buckets_.erase(it) : std::next(it);
    }
  }
  std::mutex lock_;
  std::unordered_map<uint32_t, Bucket> buckets_;
  uint32_t forgotten_ms_ = 0;
};

AlertLimiter& NoConnectionAlerts() {
  static AlertLimiter limiter;
  return limiter;
}

// True when the datagram's first record is an alert (any form).
bool BeginsWithAlert(const std::vector<uint8_t>& data) { return !data.empty() && (data[0] & 0x0F) == 0x02; }

// The settings read once at start.
struct WTLSSettings {
  bool require_128_bit = false;
  bool custom_cache = false;
  uint32_t session_timeout_seconds = kWTLSDefaultSessionMinutes * 60;
};

WTLSSettings ReadWTLSSettings() {
  plat::IniFile ini;
  ini.Load(GetIniPath());
  WTLSSettings s;
  s.require_128_bit = IsYes(ini.Get("TOLVA", "WTLSRequire128Bit", "No", 50).c_str()) != 0;
  s.custom_cache = IsYes(ini.Get("TOLVA", "WTLSCustomCache", "No", 50).c_str()) != 0;
  s.session_timeout_seconds = WTLSSessionTimeoutSeconds(ini.Get("TOLVA", "WTLSSessionTimeout", "", 50).c_str());
  return s;
}

}  // namespace

uint32_t WTLSSessionTimeoutSeconds(const char* minutes) {
  uint64_t value = 0;
  for (const char* p = minutes; p && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX / 60) {
      value = UINT32_MAX / 60;
      break;
    }
  }
  if (value == 0) value = kWTLSDefaultSessionMinutes;
  return static_cast<uint32_t>(value * 60);
}

std::array<uint8_t, 11> WTLSNoConnectionAlert(const uint8_t* datagram, size_t length) {
  std::array<uint8_t, 11> alert = {0xC2, 0xFF, 0xFF, 0x00, 0x06, 0x02, 0x05, 0, 0, 0, 0};
  for (size_t i = 0; i < length; ++i) alert[7 + (i % 4)] ^= datagram[i];
  return alert;
}

CWTLS_ServerSupport* WTLSMakeSupport() {
  const WTLSSettings settings = ReadWTLSSettings();
  CWTLS_ServerSupport* support = CWTLS_ServerSupport_new();
  if (!support) {
    WriteDebugLog("CWTLS_ServerSupport_new(): Error");
    return nullptr;
  }
  // On a failure the support object is freed with what was set on it.
  struct Guard {
    CWTLS_ServerSupport* support;
    ~Guard() {
      if (support) CWTLS_ServerSupport_free(support);
    }
  } guard{support};

  if (Failed(CWTLS_Support_setCipherSuites(support, settings.require_128_bit ? WTLSCipherSuites128 : WTLSCipherSuitesAll),
             "CWTLS_Support_setCipherSuites(): Error %d (%s)"))
    return nullptr;

  CWTLS_IdentityPouch* pouch = CWTLS_IdentityPouch_new();
  if (!pouch) {
    WriteDebugLog("CWTLS_IdentityPouch_new(): Error");
    return nullptr;
  }
  if (Failed(CWTLS_Support_setIdentityPouch(support, pouch), "CWTLS_Support_setIdentityPouch(): Error %d (%s)"))
    return nullptr;
  if (Failed(CWTLS_IdentityPouch_addIdentity(pouch, WTLSLoadIdentity(support)),
             "CWTLS_IdentityPouch_addIdentity(): Error %d (%s)"))
    return nullptr;

  if (settings.custom_cache) {
    if (Failed(CWTLS_Support_setCustomSessionCache(support, WTLSGetCacheCallbacks(), nullptr),
               "CWTLS_Support_setSessionCache(): Error %d (%s)"))
      return nullptr;
  } else {
    CWTLS_SessionCache* cache = CWTLS_SessionCache_new();
    if (Failed(cache ? CWTLS_Support_setSessionCache(support, cache) : CWTLS_ERR_NO_MEMORY,
               "CWTLS_Support_setSessionCache(): Error %d (%s)"))
      return nullptr;
    Failed(CWTLS_SessionCache_setCapacity(cache, kWTLSSessionCacheCapacity),
           "CWTLS_SessionCache_setCapacity(): Error %d (%s)");
    Failed(CWTLS_SessionCache_setTimeout(cache, 0), "CWTLS_SessionCache_setTimeout(): Error %d (%s)");
  }

  CWTLS_TmpKeyStore* store = CWTLS_TmpKeyStore_new();
  if (!store) {
    WriteDebugLog("CWTLS_TmpKeyStore_new(): Error");
    return nullptr;
  }
  if (Failed(CWTLS_Support_setTmpKeyStore(support, store), "CWTLS_Support_setTmpKeyStore(): Error %d (%s)"))
    return nullptr;
  if (Failed(CWTLS_Support_setKeyRefresh(support, 5), "CWTLS_Support_setKeyRefresh(): Error %d (%s)"))
    return nullptr;
  if (Failed(CWTLS_Support_setDuplicateRecordsListLength(support, 32),
             "CWTLS_Support_setDuplicateRecordsListLength (): Error %d (%s)"))
    return nullptr;
  guard.support = nullptr;
  return support;
}

int InitWTLS() {
  const WTLSSettings settings = ReadWTLSSettings();
  CWTLS_ServerSupport* support = WTLSMakeSupport();
  if (!support) {
    WriteDebugLog("WTLS Initialization failed -- WTLSMakeSupport");
    return 0;
  }
  CWTLS_Manager* manager = CWTLS_ServerManager_new(support, &WTLSTransportCallbacks, &WTLSEventCallbacks, nullptr);
  if (!manager) {
    WriteDebugLog("WTLS Initialization failed -- CWTLS_ServerManager_new");
    return 0;
  }
  CWTLS_Manager_setSessionTimeout(manager, settings.session_timeout_seconds);
  // The toolkit's notices (datagrams the send budget refused) go to the debug log.
  CWTLS_Manager_setNoticeCallback(manager, WriteDebugLog);
  WTLSSetSessionFileLifetime(settings.session_timeout_seconds);
  wtls_manager.store(manager);
  WriteDebugLog("WTLS initialization complete");
  WDPBindPort(*WAPPortSockets(kWDPPortWTLSConnectionLess), kWDPPortWTLSConnectionLess, WTLSReceivePacket);
  WDPBindPort(*WAPPortSockets(kWDPPortWTLSConnectionOriented), kWDPPortWTLSConnectionOriented, WTLSReceivePacket);
  if (!StartRegisteredThread("ThreadDailyCleanup", ThreadDailyCleanup)) WriteDebugLog("Error starting thread!");
  return 1;
}

void StopWTLS() {
  for (uint16_t port : {kWDPPortWTLSConnectionLess, kWDPPortWTLSConnectionOriented}) {
    WDPPortSockets& sockets = *WAPPortSockets(port);
    plat::CritSecLock guard(sockets.lock);
    for (plat::SocketRef& slot : sockets.slots) plat::CloseWakingSocket(slot);
  }
}

void WTLSReceivePacket(WDPPacket* packet) {
  const std::string peer = plat::IPv4Text(packet->peer.sin_addr);
  const unsigned peer_port = ntohs(packet->peer.sin_port);
  DebugLogf("WTLS:  Received %u bytes from %s:%u", packet->length(), peer.c_str(), peer_port);
  DebugHexDump(packet->data.data(), packet->data.size());
  CWTLS_Manager* manager = wtls_manager.load();
  if (!manager) return;
  if (WDPFromOwnWAPPort(packet->peer)) {
    WriteDebugLog("WTLS:  Datagram from a WAP port of this machine, not answered");
    return;
  }
  const CWTLS_ConnectionAddress address = AddressOfPacket(*packet);
  WriteDebugLog("WTLS:  Before CWTLS_Manager_T_unitDataInd");
  CWTLS_Block block;
  int rc;
  try {
    block.bytes = packet->data;
    rc = CWTLS_Manager_T_unitDataInd(manager, &address, &block);
  } catch (const std::bad_alloc&) {
    rc = CWTLS_ERR_NO_MEMORY;
  }
  if (rc < 0) {
    WriteDebugLog("WTLS:  Alert - no session");
    // An alert is never answered; the answer to anything else is limited per
    // source address.
    if (!BeginsWithAlert(packet->data) && NoConnectionAlerts().Take(address.remote_address)) {
      const auto alert = WTLSNoConnectionAlert(packet->data.data(), packet->data.size());
      SendTo(packet->socket, packet->peer, alert.data(), alert.size());
    }
    DebugLogf("WTLS:  CWTLS_Manager_T_unitDataInd - CWTLS Error %d (%s)", rc, CWTLS_ErrorText(rc));
  }
  WriteDebugLog("WTLS:  After CWTLS_Manager_T_unitDataInd");
}

int WTLSCallback_unitDataInd(CWTLS_ConnectionId id, const CWTLS_Block* block) {
  WriteDebugLog("WTLS:  Enter WTLSCallback_unitDataInd");
  CWTLS_ConnectionAddress a{};
  if (!block || CWTLS_Manager_getAddress(wtls_manager.load(), id, &a) < 0) {
    WriteDebugLog("WTLS:  Unable to access WTLS connection ID");
    return -1;
  }
  WDPPacketPtr packet;
  try {
    packet = std::make_unique<WDPPacket>();
    packet->data.assign(block->bytes.begin(), block->bytes.end());
  } catch (const std::bad_alloc&) {
    WriteDebugLog("WTLS:  Exit WTLSCallback_unitDataInd");
    return 0;  // dropped; WTP retransmission recovers it
  }
  packet->wtls = 1;
  packet->child = 0;
  packet->peer.sin_family = AF_INET;
  packet->peer.sin_addr.s_addr = htonl(a.remote_address);
  packet->peer.sin_port = htons(a.remote_port);
  packet->local_port = a.local_port;
  packet->socket = WTLSFindSocket(a.local_address, a.local_port);
  packet->handler = nullptr;
  DebugLogf("WTLS:  Decoded %u bytes of WTLS Data from %s:%u", packet->length(),
            HostAddressText(a.remote_address).c_str(), static_cast<unsigned>(a.remote_port));
  // A decrypted block goes to a parked worker or a new one; "Thread init
  // error!" is logged there when neither is possible.
  WDPHandToWorker(packet);
  WriteDebugLog("WTLS:  Exit WTLSCallback_unitDataInd");
  return 0;
}

int WTLSCallback_unitDataReq(CWTLS_ConnectionId id, const CWTLS_Block* block) {
  WriteDebugLog("WTLS:  Enter WTLSCallback_unitDataReq");
  CWTLS_ConnectionAddress a{};
  if (!block || CWTLS_Manager_getAddress(wtls_manager.load(), id, &a) < 0) {
    WriteDebugLog("WTLS:  Unable to access WTLS connection ID");
    return -1;
  }
  const plat::SocketRef socket = WTLSFindSocket(a.local_address, a.local_port);
  DebugLogf("WTLS:  Sending %u bytes UDP to %s:%u", block->length(), HostAddressText(a.remote_address).c_str(),
            static_cast<unsigned>(a.remote_port));
  DebugHexDump(block->data(), block->length());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(a.remote_address);
  to.sin_port = htons(a.remote_port);
  return SendTo(socket, to, block->data(), block->length()) ? 0 : -1;
}

int WTLSSendData(WDPPacket* packet, const void* data, uint32_t length) {
  CWTLS_Manager* manager = wtls_manager.load();
  if (!manager || !packet) return CWTLS_ERR_INVALID_ARGUMENT;
  const CWTLS_ConnectionAddress address = AddressOfPacket(*packet);
  int rc;
  try {
    CWTLS_Block block;
    const auto* bytes = static_cast<const uint8_t*>(data);
    block.bytes.assign(bytes, bytes + length);
    rc = CWTLS_Manager_SEC_unitDataReq(manager, &address, &block);
  } catch (const std::bad_alloc&) {
    rc = CWTLS_ERR_NO_MEMORY;
  }
  if (rc < 0) DebugLogf("WTLS:  CWTLS_Manager_SEC_unitDataReq:  CWTLS Error %d (%s)", rc, CWTLS_ErrorText(rc));
  return rc;
}

plat::SocketRef WTLSFindSocket(uint32_t local_address, uint16_t local_port) {
  for (uint16_t port : {kWDPPortWTLSConnectionOriented, kWDPPortWTLSConnectionLess}) {
    plat::SocketRef found = WDPFindBoundSocket(port, htonl(local_address), htons(local_port));
    if (found) return found;
  }
  WDPPortSockets& sockets = *WAPPortSockets(kWDPPortWTLSConnectionOriented);
  plat::CritSecLock guard(sockets.lock);
  return sockets.slots[0];
}

void ThreadDailyCleanup() {
  int last_minute = -1;
  int last_day = -1;
  while (StopFlag.load() == 0) {
    const plat::LocalTime now = plat::LocalNow();
    if (now.minute != last_minute) {
      last_minute = now.minute;
      CWTLS_Manager* manager = wtls_manager.load();
      if (manager) CWTLS_Manager_purge(manager);
      WTLSSweepSessionFiles();
    }
    if (now.day != last_day) {
      last_day = now.day;
      WTLSRemoveOldSessionFiles(kWTLSSessionFileDays);
    }
    plat::SleepMs(1000);
  }
}
