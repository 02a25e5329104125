// Fuzz target for the WTLS server manager, which takes every datagram phones
// send to the secure ports. Input: a flags byte (bit 0: first complete a real
// handshake from the first address, so that the datagrams also meet an
// established connection; bit 1: small half-open caps), then chunks of
// [address selector][length][bytes], each chunk one datagram from one of four
// addresses (two of them from one source). Checks: no crash, the caps hold,
// and the manager stays able to complete a handshake afterwards.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cwtls/cwtls.h"
#include "tests/cwtls/loopback_client.h"
#include "tests/cwtls/test_identity.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

CWTLS_Manager *g_manager = nullptr;

int echo_back(CWTLS_ConnectionId id, const CWTLS_Block *data) {
  CWTLS_ConnectionAddress a{};
  if (CWTLS_Manager_getAddress(g_manager, id, &a) != CWTLS_OK) return -1;
  return CWTLS_Manager_SEC_unitDataReq(g_manager, &a, data) == CWTLS_OK ? 0 : -1;
}

CWTLS_ServerSupport *support() {
  static CWTLS_ServerSupport *s = [] {
    CWTLS_ServerSupport *sup = CWTLS_ServerSupport_new();
    static const CWTLS_CipherSuite suites[] = {{3, 3}, {3, 1}, {5, 7}, {6, 3}, {0, 0}};
    static const uint8_t kx[] = {8, 9, 10, 5, 6, 7, 2, 3, 4, 0};
    CWTLS_Support_setCipherSuites(sup, suites);
    CWTLS_Support_setKeyExchangeSuites(sup, kx);
    CWTLS_IdentityPouch *pouch = CWTLS_IdentityPouch_new();
    CWTLS_Support_setIdentityPouch(sup, pouch);
    CWTLS_IdentityPouch_addIdentity(pouch, cwtls_test::make_test_identity(512));
    // The support outlives every input: a small cache keeps its sessions bounded.
    CWTLS_SessionCache *cache = CWTLS_SessionCache_new();
    CWTLS_Support_setSessionCache(sup, cache);
    CWTLS_SessionCache_setCapacity(cache, 8);
    CWTLS_Support_setTmpKeyStore(sup, CWTLS_TmpKeyStore_new());
    return sup;
  }();
  return s;
}

const CWTLS_ConnectionAddress kAddresses[4] = {
    {0x0A000001, 4000, 0x7F000001, 9203},
    {0x0A000001, 4001, 0x7F000001, 9203},
    {0x0A000002, 4000, 0x7F000001, 9203},
    {0x0A000003, 4000, 0x7F000001, 9202},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const CWTLS_TransportCallbacks transport = {cwtls_test::loopback_transport, nullptr};
  const CWTLS_EventCallbacks events = {echo_back, nullptr, nullptr};
  g_manager = CWTLS_ServerManager_new(support(), &transport, &events, nullptr);
  Check(g_manager != nullptr);
  const uint8_t flags = data[0];
  if (flags & 2) CWTLS_Manager_setHandshakeLimits(g_manager, 1, 2);
  if (flags & 1) {
    cwtls_test::LoopbackClient c(g_manager, kAddresses[0]);
    Check(c.handshake(CWTLS_DH_ANON_512));
  }
  size_t pos = 1;
  while (pos + 2 <= size) {
    const uint8_t selector = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    cwtls_test::LoopbackClient peer(g_manager, kAddresses[selector % 4]);
    peer.feed(std::span<const uint8_t>(data + pos, len));
    pos += len;
    uint32_t connections = 0, half_open = 0;
    CWTLS_Manager_getCounts(g_manager, &connections, &half_open);
    Check(!(flags & 2) || half_open <= 2);
  }
  CWTLS_Manager_purge(g_manager);
  // Whatever came before, a fresh address still gets a working connection.
  cwtls_test::LoopbackClient fresh(g_manager, {0x0A0000FF, 1, 0x7F000001, 9203});
  Check(fresh.handshake(CWTLS_DH_ANON_512));
  const uint8_t probe[] = {'o', 'k'};
  Check(fresh.echo(probe));
  CWTLS_Manager_free(g_manager);
  g_manager = nullptr;
  return 0;
}
