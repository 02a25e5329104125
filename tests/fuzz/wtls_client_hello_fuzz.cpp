// Fuzz target for the ClientHello and what follows it from one address, with
// a caller's session cache that answers every session id: a hello naming any
// id runs the abbreviated handshake. Input: a flags byte, then chunks of
// [kind][length][bytes]. The first chunk is the phone's ClientHello datagram,
// fed as is. When flags bit 0 is set and the server answers with a flight
// the phone can finish (abbreviated: it knows the cache's master secret;
// full DH_anon), the phone finishes it, so the later chunks meet an
// established connection. Later chunks, by kind >> 5:
//   0 and 7: kind bit 0 seals the bytes as one application_data record under
//      the phone's keys (when it has a connection), otherwise they are fed
//      raw (plain ClientHellos, alerts, junk) from the phone's address, or
//      from a second address when kind bit 1 is set;
//   1: the bytes are the phone's next ClientHello datagram: a new handshake,
//      beside the established connection when there is one;
//   2: the phone starts a new handshake with a hello of its own (bytes[0]
//      bit 0: resuming a session, bit 1: DH_anon rather than DH_anon_512);
//   3: the phone sends the next datagram of its finishing flight (the flight
//      is cut into datagrams by kind bits 0-1 of the chunk that started it);
//   4: the phone sends the rest of it;
//   5: the phone sends its last handshake datagram again;
//   6: the phone ends its connection with a protected close notify.
// Checks: no crash; nothing fed raw, from either address, ends or disturbs
// the phone's connection: data under the keys of the connection the server
// holds (the established one, or the new handshake's once completed) is
// echoed, after each data chunk and at the end; a fresh address still
// completes a handshake.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cwtls/cwtls.h"
#include "tests/cwtls/loopback_client.h"
#include "tests/fuzz/wtls_fuzz_phone.h"

namespace {

using wtls_fuzz::Check;

constexpr uint8_t kMaster[20] = {0x4d, 0x02, 0x73, 0x51, 0x27, 0x76, 0x8f, 0xd8, 0x3d, 0x45,
                                 0x63, 0x40, 0xbc, 0x19, 0x08, 0x8d, 0x79, 0xcb, 0x77, 0x64};

CWTLS_Manager *g_manager = nullptr;

int echo_back(CWTLS_ConnectionId id, const CWTLS_Block *data) {
  CWTLS_ConnectionAddress a{};
  if (CWTLS_Manager_getAddress(g_manager, id, &a) != CWTLS_OK) return -1;
  return CWTLS_Manager_SEC_unitDataReq(g_manager, &a, data) == CWTLS_OK ? 0 : -1;
}

// The caller's cache: every id names a DH_anon session with RC5_CBC/SHA.
CWTLS_Session *load_any(void *, const CWTLS_Block *id) {
  CWTLS_BlockPtr master(CWTLS_Block_new(kMaster, sizeof kMaster));
  return CWTLS_Session_new(id, master.get(), 2, 5, 0, 3, 3, CWTLS_DH_ANON, 1, nullptr, 0);
}
int store_nothing(void *, const CWTLS_Block *, const CWTLS_Session *) { return 0; }
int new_id(void *, CWTLS_Block *out) {
  out->bytes = {0xCA, 0xCE, 1, 2, 3, 4, 5, 6};
  return 0;
}
void *return_null(void *) { return nullptr; }
void no_op(void *) {}
void *pass_through(void *argument) { return argument; }

CWTLS_ServerSupport *support() {
  static CWTLS_ServerSupport *s = [] {
    CWTLS_ServerSupport *sup = CWTLS_ServerSupport_new();
    static const CWTLS_CipherSuite suites[] = {{3, 3}, {3, 1}, {6, 3}, {0, 0}};
    static const uint8_t kx[] = {CWTLS_DH_ANON_512, CWTLS_DH_ANON, 0};
    CWTLS_Support_setCipherSuites(sup, suites);
    CWTLS_Support_setKeyExchangeSuites(sup, kx);
    static const CWTLS_SessionCacheCallbacks callbacks = {store_nothing, return_null, load_any,
                                                          new_id, no_op, pass_through};
    CWTLS_Support_setCustomSessionCache(sup, &callbacks, nullptr);
    CWTLS_Support_setTmpKeyStore(sup, CWTLS_TmpKeyStore_new());
    CWTLS_Support_setKeyRefresh(sup, 5);
    return sup;
  }();
  return s;
}

const CWTLS_ConnectionAddress kPhone = {0x0A000001, 4000, 0x7F000001, 9203};
const CWTLS_ConnectionAddress kOther = {0x0A000002, 4000, 0x7F000001, 9203};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const CWTLS_TransportCallbacks transport = {cwtls_test::loopback_transport, nullptr};
  const CWTLS_EventCallbacks events = {echo_back, nullptr, nullptr};
  g_manager = CWTLS_ServerManager_new(support(), &transport, &events, nullptr);
  Check(g_manager != nullptr);
  const uint8_t flags = data[0];
  const cwtls::SecretBytes master{std::span<const uint8_t>(kMaster)};
  static const wtls_fuzz::Session kAnySession = {{0xCA, 0xCE, 9, 9}, {}};
  wtls_fuzz::Phone phone(g_manager, kPhone);
  cwtls_test::LoopbackClient other(g_manager, kOther);
  size_t pos = 1;
  bool first = true;
  while (pos + 2 <= size) {
    const uint8_t kind = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    const std::span<const uint8_t> bytes(data + pos, len);
    pos += len;
    if (first) {
      first = false;
      if (phone.start(bytes, &master, 0) && (flags & 1)) {
        const bool abbreviated = phone.abbreviated();
        const auto replies = phone.send_rest();
        if (abbreviated) {
          Check(replies.empty());  // the abbreviated handshake's last flight is not answered
          phone.take_pending();
        }
      }
      continue;
    }
    switch (kind >> 5) {
      case 1:
        phone.start(bytes, &master, kind & 3);
        break;
      case 2: {
        const uint8_t choice = len > 0 ? bytes[0] : 0;
        const auto hello = wtls_fuzz::Phone::make_hello(
            (choice & 2) ? CWTLS_DH_ANON : CWTLS_DH_ANON_512, (choice & 1) ? &kAnySession : nullptr);
        phone.start(hello, &master, kind & 3);
        break;
      }
      case 0:
      case 7:
        if ((kind & 1) && phone.established()) {
          // Data still passes.
          Check(len == 0 || phone.echo(bytes) != wtls_fuzz::EchoResult::Failed);
        } else {
          ((kind & 2) ? other.feed(bytes) : phone.feed(bytes));
        }
        break;
      default:
        phone.step(kind >> 5);
        break;
    }
  }
  const uint8_t probe[] = {'s', 't', 'i', 'l', 'l'};
  Check(phone.echo(probe) != wtls_fuzz::EchoResult::Failed);
  CWTLS_Manager_purge(g_manager);
  cwtls_test::LoopbackClient fresh(g_manager, {0x0A0000FF, 1, 0x7F000001, 9203});
  Check(fresh.handshake(CWTLS_DH_ANON_512));
  const uint8_t ok[] = {'o', 'k'};
  Check(fresh.echo(ok));
  CWTLS_Manager_free(g_manager);
  g_manager = nullptr;
  return 0;
}
