// A WTLS echo server for the end-to-end tests: binds a loopback UDP port,
// hands every datagram to a WTLS manager from several worker threads and
// sends back each block of application data it delivers. A datagram the
// manager cannot place gets the critical no_connection alert, as the gateway
// answers it. Prints "ready <port>" once bound; commands on standard input:
// "counts" prints "counts <connections> <handshakes under way>", "purge"
// purges and prints "purged <n>", "quit" ends.
//
// Usage: wtls_echo_server [--port N] [--rsa-bits N (0: no identity)]
//   [--suites 128|all] [--kx full|anonymous] [--custom-cache] [--no-cache]
//   [--per-source N] [--total N] [--timeout S] [--threads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cwtls/alert.h"
#include "cwtls/cwtls.h"
#include "tests/cwtls/test_identity.h"

namespace {

// main sets g_socket and g_manager before any worker starts. After that, the workers and the
// callbacks the manager makes only read them.
int g_socket = -1;
CWTLS_Manager *g_manager = nullptr;
// main sets g_stop after "quit" or the end of standard input. Workers see it within one 200 ms
// poll, so joining them returns soon after.
std::atomic<bool> g_stop{false};

// Both lists are passed without a count and end in {0, 0}. "--suites 128" picks kSuites128; any
// other value picks kSuitesAll.
const CWTLS_CipherSuite kSuites128[] = {{3, 3}, {3, 1}, {3, 2}, {3, 7}, {6, 3}, {6, 6}, {0, 0}};
const CWTLS_CipherSuite kSuitesAll[] = {{3, 3}, {3, 1}, {3, 2}, {2, 2}, {3, 7},
                                        {5, 3}, {5, 7}, {6, 3}, {6, 6}, {0, 0}};
// These lists are also passed without a count and end in 0. "--kx anonymous" picks kKxAnonymous;
// any other value picks kKxFull.
const std::uint8_t kKxFull[] = {8, 9, 10, 5, 6, 7, 2, 3, 4, 0};
const std::uint8_t kKxAnonymous[] = {2, 3, 4, 5, 6, 7, 0};

// Takes address and port in host order and stores both in network order.
sockaddr_in to_sockaddr(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// The manager's send callback looks up the connection's remote address and sends the datagram
// there from the shared socket. It returns -1 when the id has no address or sendto fails, and 0
// otherwise.
int transport_send(CWTLS_ConnectionId id, const CWTLS_Block *datagram) {
  CWTLS_ConnectionAddress a{};
  if (CWTLS_Manager_getAddress(g_manager, id, &a) != CWTLS_OK) {
    return -1;
  }
  const sockaddr_in to = to_sockaddr(a.remote_address, a.remote_port);
  return sendto(g_socket, datagram->data(), datagram->length(), 0,
                reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0
             ? -1
             : 0;
}

// Echoes delivered data back to the same connection address through SEC_unitDataReq. A failed echo
// is only printed and still returns 0; -1 means the id has no address.
int deliver(CWTLS_ConnectionId id, const CWTLS_Block *data) {
  CWTLS_ConnectionAddress a{};
  if (CWTLS_Manager_getAddress(g_manager, id, &a) != CWTLS_OK) {
    return -1;
  }
  const int rc = CWTLS_Manager_SEC_unitDataReq(g_manager, &a, data);
  if (rc < 0) {
    std::fprintf(stderr, "echo failed: %s\n", CWTLS_ErrorText(rc));
  }
  return 0;
}

// The caller's session store of --custom-cache: a map of session images.
std::mutex g_cache_mu;
// Maps session id bytes to an image of 7 bytes (parameters, compression, bulk, MAC, key exchange,
// key index) followed by the master secret. Certificates are not kept. g_cache_mu guards the map
// because several worker threads drive the manager.
std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> g_cache;
// Post-increment, so the first id made carries 1.
std::atomic<std::uint32_t> g_next_id{1};

// When the master secret can't be read, nothing is stored but 0 is still returned. Storing an id
// that is already present overwrites its image.
int cache_store(void *, const CWTLS_Block *id, const CWTLS_Session *s) {
  CWTLS_Block *master = nullptr;
  std::uint8_t p1, p2, comp, bulk, mac, kx, index;
  if (CWTLS_Session_getMasterSecret(s, &master) != CWTLS_OK) {
    return 0;
  }
  CWTLS_Session_getParameters(s, &p1, &p2);
  CWTLS_Session_getCompression(s, &comp);
  CWTLS_Session_getCipherSpec(s, &bulk, &mac);
  CWTLS_Session_getKeyExchange(s, &kx, &index);
  std::vector<std::uint8_t> image = {p1, p2, comp, bulk, mac, kx, index};
  image.insert(image.end(), master->bytes.begin(), master->bytes.end());
  CWTLS_Block_free(master);
  std::lock_guard lock(g_cache_mu);
  g_cache[id->bytes] = image;
  return 0;
}

// The image is copied under the lock and the session is built after releasing it. An unknown id
// gives null. Offset 7 skips the header, so a 27-byte image gives a 20-byte master secret.
// Restored sessions have no certificates.
CWTLS_Session *cache_load(void *, const CWTLS_Block *id) {
  std::vector<std::uint8_t> image;
  {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(id->bytes);
    if (it == g_cache.end()) {
      return nullptr;
    }
    image = it->second;
  }
  CWTLS_BlockPtr master(CWTLS_Block_new(image.data() + 7, std::uint32_t(image.size() - 7)));
  return CWTLS_Session_new(id, master.get(), image[0], image[1], image[2], image[3], image[4],
                           image[5], image[6], nullptr, 0);
}

// Each id is 8 bytes: the fixed bytes 0xCA 0xCE, two zero bytes, then the counter big-endian. For
// example, n = 258 ends in 00 00 01 02.
int cache_new_id(void *, CWTLS_Block *out) {
  const std::uint32_t n = g_next_id++;
  out->bytes = {0xCA, 0xCE, 0, 0, std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                std::uint8_t(n >> 8), std::uint8_t(n)};
  return 0;
}

// These fill the callback slots the server gives no behaviour: return_null the second slot, no_op
// and pass_through the last two.
void *return_null(void *) { return nullptr; }
void no_op(void *) {}
void *pass_through(void *argument) { return argument; }

// All workers poll one socket, so several may wake for a single datagram. MSG_DONTWAIT makes the
// losers fail at once and loop instead of blocking. A 70000-byte buffer exceeds any UDP payload,
// so no datagram is cut short.
void worker(std::uint32_t local_address, std::uint16_t local_port) {
  std::vector<std::uint8_t> buf(70000);
  while (!g_stop) {
    pollfd p{g_socket, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) {
      continue;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(g_socket, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      continue;
    }
    // Remote address and port come first, in host order. transport_send later reads them back as
    // the reply destination.
    CWTLS_ConnectionAddress a{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), local_address,
                              local_port};
    CWTLS_BlockPtr block(CWTLS_Block_new(buf.data(), std::uint32_t(n)));
    // A negative result means the manager couldn't place the datagram. The alert is built from the
    // received bytes and sent straight back to the sender without going through the manager.
    if (CWTLS_Manager_T_unitDataInd(g_manager, &a, block.get()) < 0) {
      const auto alert =
          cwtls::no_connection_alert(std::span<const std::uint8_t>(buf.data(), size_t(n)));
      sendto(g_socket, alert.data(), alert.size(), 0, reinterpret_cast<sockaddr *>(&from),
             from_len);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0, rsa_bits = 1024, threads = 4;
  std::uint32_t per_source = 0, total = 0, timeout = 0;
  bool all_suites = true, full_kx = true, custom_cache = false, no_cache = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // value is the next argument, or "" at the end. Options that take a value skip it with ++i,
    // and atoi("") gives 0, so a trailing "--port" binds a kernel-chosen port.
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--port") port = std::atoi(value), ++i;
    else if (arg == "--rsa-bits") rsa_bits = std::atoi(value), ++i;
    else if (arg == "--threads") threads = std::max(1, std::atoi(value)), ++i;
    else if (arg == "--suites") all_suites = std::string(value) != "128", ++i;
    else if (arg == "--kx") full_kx = std::string(value) != "anonymous", ++i;
    else if (arg == "--per-source") per_source = std::uint32_t(std::atoi(value)), ++i;
    else if (arg == "--total") total = std::uint32_t(std::atoi(value)), ++i;
    else if (arg == "--timeout") timeout = std::uint32_t(std::atoi(value)), ++i;
    else if (arg == "--custom-cache") custom_cache = true;
    else if (arg == "--no-cache") no_cache = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  CWTLS_ServerSupport *support = CWTLS_ServerSupport_new();
  CWTLS_Support_setCipherSuites(support, all_suites ? kSuitesAll : kSuites128);
  CWTLS_Support_setKeyExchangeSuites(support, full_kx ? kKxFull : kKxAnonymous);
  CWTLS_IdentityPouch *pouch = CWTLS_IdentityPouch_new();
  CWTLS_Support_setIdentityPouch(support, pouch);
  // With --rsa-bits 0 no identity is added and the pouch stays empty.
  if (rsa_bits > 0 &&
      CWTLS_IdentityPouch_addIdentity(pouch, cwtls_test::make_test_identity(rsa_bits)) < 0) {
    std::fprintf(stderr, "no identity\n");
    return 1;
  }
  // Static so the table stays valid for as long as the support object may use it.
  static const CWTLS_SessionCacheCallbacks callbacks = {cache_store, return_null, cache_load,
                                                        cache_new_id, no_op, pass_through};
  // --custom-cache takes precedence over --no-cache. With --no-cache alone, no session cache is
  // set at all.
  if (custom_cache) {
    CWTLS_Support_setCustomSessionCache(support, &callbacks, nullptr);
  } else if (!no_cache) {
    CWTLS_SessionCache *cache = CWTLS_SessionCache_new();
    CWTLS_Support_setSessionCache(support, cache);
    CWTLS_SessionCache_setCapacity(cache, 0);
    CWTLS_SessionCache_setTimeout(cache, 0);
  }
  CWTLS_Support_setTmpKeyStore(support, CWTLS_TmpKeyStore_new());
  CWTLS_Support_setKeyRefresh(support, 5);
  CWTLS_Support_setDuplicateRecordsListLength(support, 32);
  const CWTLS_TransportCallbacks transport = {transport_send, nullptr};
  const CWTLS_EventCallbacks events = {deliver, nullptr, nullptr};
  g_manager = CWTLS_ServerManager_new(support, &transport, &events, nullptr);
  if (timeout > 0) CWTLS_Manager_setSessionTimeout(g_manager, timeout);
  // Handshake limits apply only when both --per-source and --total are given.
  if (per_source > 0 && total > 0) CWTLS_Manager_setHandshakeLimits(g_manager, per_source, total);

  g_socket = socket(AF_INET, SOCK_DGRAM, 0);
  // Binds on loopback only. Port 0 lets the kernel choose, and getsockname reads back the port
  // actually bound for the "ready" line.
  sockaddr_in sa = to_sockaddr(INADDR_LOOPBACK, std::uint16_t(port));
  if (bind(g_socket, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t sa_len = sizeof sa;
  getsockname(g_socket, reinterpret_cast<sockaddr *>(&sa), &sa_len);
  const std::uint16_t bound = ntohs(sa.sin_port);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back(worker, std::uint32_t(INADDR_LOOPBACK), bound);
  }
  // "ready" is printed only after every worker has started, so a test that waits for it can send
  // at once.
  std::printf("ready %u\n", bound);
  std::fflush(stdout);
  std::string line;
  // Unknown commands are ignored, though stdout is still flushed. End of input acts like "quit".
  while (std::getline(std::cin, line)) {
    if (line == "counts") {
      std::uint32_t connections = 0, half_open = 0;
      CWTLS_Manager_getCounts(g_manager, &connections, &half_open);
      std::printf("counts %u %u\n", connections, half_open);
    } else if (line == "purge") {
      std::printf("purged %d\n", CWTLS_Manager_purge(g_manager));
    } else if (line == "quit") {
      break;
    }
    std::fflush(stdout);
  }
  // Workers are joined before the manager is freed because they call into it. The manager is freed
  // before its support object, and the socket is closed last.
  g_stop = true;
  for (auto &t : workers) {
    t.join();
  }
  CWTLS_Manager_free(g_manager);
  CWTLS_ServerSupport_free(support);
  close(g_socket);
  return 0;
}
