// Fuzz target for the WTLS server manager, which takes every datagram phones
// send to the secure ports. Input: a flags byte (bit 0: a phone at the first
// address first completes a real handshake, so that the datagrams also meet
// an established connection; bit 1: small half-open caps), then chunks of
// [selector][length][bytes]. By selector >> 5:
//   0: the bytes are one datagram from one of four addresses (selector % 4;
//      the first two are ports of one source, the first is the phone's);
//   1: the phone starts a new handshake with a hello of its own, beside its
//      established connection when it has one (bytes[0] % 6: the key
//      exchange, DH_anon of three sizes or RSA of three limits; bit 3:
//      resuming the session of its latest full handshake);
//   2: the bytes are the phone's next ClientHello datagram;
//   3: the phone sends the next datagram of its finishing flight (cut into
//      datagrams by selector bits 0-1 of the chunk that started it);
//   4: the phone sends the rest of it;
//   5: the phone sends its last handshake datagram again;
//   6: the phone ends its connection with a protected close notify;
//   7: the bytes go as data under the phone's keys and must come back.
// Checks: no crash; the caps hold; nothing a sender without the phone's keys
// does ends or disturbs the phone's connection: data under the keys of the
// connection the server holds (the established one, or the new handshake's
// once completed) is echoed; the manager stays able to complete a handshake
// afterwards.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cwtls/cwtls.h"
#include "tests/cwtls/loopback_client.h"
#include "tests/cwtls/test_identity.h"
#include "tests/fuzz/wtls_fuzz_phone.h"

namespace {

using wtls_fuzz::Check;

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
  wtls_fuzz::Phone phone(g_manager, kAddresses[0]);
  if (flags & 1) {
    Check(phone.start(wtls_fuzz::Phone::make_hello(CWTLS_DH_ANON_512, nullptr), nullptr, 0));
    phone.send_rest();
    Check(phone.established());
  }
  static constexpr uint8_t kKeyExchanges[] = {CWTLS_DH_ANON, CWTLS_DH_ANON_512, CWTLS_DH_ANON_768,
                                              CWTLS_RSA,     CWTLS_RSA_512,     CWTLS_RSA_768};
  size_t pos = 1;
  while (pos + 2 <= size) {
    const uint8_t selector = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    const std::span<const uint8_t> bytes(data + pos, len);
    pos += len;
    const wtls_fuzz::Session &session = phone.session();
    switch (selector >> 5) {
      case 0: {
        cwtls_test::LoopbackClient peer(g_manager, kAddresses[selector % 4]);
        peer.feed(bytes);
        break;
      }
      case 1: {
        const uint8_t choice = len > 0 ? bytes[0] : 0;
        const bool resume = (choice & 8) && !session.id.empty();
        phone.start(wtls_fuzz::Phone::make_hello(kKeyExchanges[choice % 6], resume ? &session : nullptr),
                    resume ? &session.master : nullptr, selector & 3);
        break;
      }
      case 2:
        phone.start(bytes, session.id.empty() ? nullptr : &session.master, selector & 3);
        break;
      case 7:
        Check(len == 0 || phone.echo(bytes) != wtls_fuzz::EchoResult::Failed);
        break;
      default:
        phone.step(selector >> 5);
        break;
    }
    uint32_t connections = 0, half_open = 0;
    CWTLS_Manager_getCounts(g_manager, &connections, &half_open);
    Check(!(flags & 2) || half_open <= 2);
  }
  const uint8_t still[] = {'s', 't', 'i', 'l', 'l'};
  Check(phone.echo(still) != wtls_fuzz::EchoResult::Failed);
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
