// WTLS handshakes per second through the server manager, in one process and
// one thread: full and resumed handshakes for DH_anon (768-bit group) and RSA
// (1024-bit identity), RC5_CBC/SHA, each with one echo round trip. The client
// side (tests/cwtls/loopback_client.h) runs in the same thread, so the
// figures include its work too (for DH_anon: two modular exponentiations of
// its own). Floors given on the command line (from `openssl speed`, see
// run_wtls_handshake_bench.sh) are printed beside the figures with the ratio:
// a full RSA handshake needs one RSA-1024 private operation on the server, a
// full DH_anon handshake one 768-bit exponentiation.
//
// Usage: wtls_handshake_bench [--seconds S] [--rsa1024-sign-per-s N] [--ffdh-per-s N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cwtls/cwtls.h"
#include "tests/cwtls/loopback_client.h"
#include "tests/cwtls/test_identity.h"

namespace {

CWTLS_Manager *g_manager = nullptr;

int echo_back(CWTLS_ConnectionId id, const CWTLS_Block *data) {
  CWTLS_ConnectionAddress a{};
  if (CWTLS_Manager_getAddress(g_manager, id, &a) != CWTLS_OK) return -1;
  return CWTLS_Manager_SEC_unitDataReq(g_manager, &a, data) == CWTLS_OK ? 0 : -1;
}

double run(uint8_t kx, bool resumed, double seconds) {
  using Clock = std::chrono::steady_clock;
  uint32_t port = 1;
  cwtls_test::ClientSession session;
  {
    cwtls_test::LoopbackClient first(g_manager, {0x0A000001, uint16_t(port++), 0x7F000001, 9203});
    if (!first.handshake(kx)) return 0;
    session = first.session();
  }
  const uint8_t data[] = {'p', 'i', 'n', 'g'};
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    cwtls_test::LoopbackClient c(
        g_manager, {0x0A000001 + (port >> 16), uint16_t(port), 0x7F000001, 9203});
    ++port;
    if (!c.handshake(kx, resumed ? &session : nullptr) || c.resumed() != resumed || !c.echo(data)) {
      std::fprintf(stderr, "handshake failed\n");
      std::exit(1);
    }
    ++count;
    if (count % 1000 == 0) CWTLS_Manager_purge(g_manager);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return double(count) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 3, rsa_floor = 0, dh_floor = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (arg == "--rsa1024-sign-per-s") rsa_floor = std::atof(argv[i + 1]);
    else if (arg == "--ffdh-per-s") dh_floor = std::atof(argv[i + 1]);
  }
  CWTLS_ServerSupport *support = CWTLS_ServerSupport_new();
  static const CWTLS_CipherSuite suites[] = {{3, 3}, {0, 0}};
  static const uint8_t kx[] = {CWTLS_RSA, CWTLS_DH_ANON, 0};
  CWTLS_Support_setCipherSuites(support, suites);
  CWTLS_Support_setKeyExchangeSuites(support, kx);
  CWTLS_IdentityPouch *pouch = CWTLS_IdentityPouch_new();
  CWTLS_Support_setIdentityPouch(support, pouch);
  CWTLS_IdentityPouch_addIdentity(pouch, cwtls_test::make_test_identity(1024));
  CWTLS_Support_setSessionCache(support, CWTLS_SessionCache_new());
  CWTLS_Support_setTmpKeyStore(support, CWTLS_TmpKeyStore_new());
  const CWTLS_TransportCallbacks transport = {cwtls_test::loopback_transport, nullptr};
  const CWTLS_EventCallbacks events = {echo_back, nullptr, nullptr};
  g_manager = CWTLS_ServerManager_new(support, &transport, &events, nullptr);

  struct Row {
    const char *name;
    uint8_t kx;
    bool resumed;
    double floor;
  } rows[] = {{"DH_anon full", CWTLS_DH_ANON, false, dh_floor},
              {"DH_anon resumed", CWTLS_DH_ANON, true, dh_floor},
              {"RSA full", CWTLS_RSA, false, rsa_floor},
              {"RSA resumed", CWTLS_RSA, true, rsa_floor}};
  std::printf("%-18s %14s %14s %8s\n", "handshake", "per second", "floor /s", "ratio");
  for (const Row &r : rows) {
    const double rate = run(r.kx, r.resumed, seconds);
    if (r.floor > 0) {
      std::printf("%-18s %14.0f %14.0f %8.2f\n", r.name, rate, r.floor, rate / r.floor);
    } else {
      std::printf("%-18s %14.0f %14s %8s\n", r.name, rate, "-", "-");
    }
  }
  std::printf("floors: RSA rows = openssl speed rsa1024 sign/s; DH_anon rows = openssl speed "
              "ffdh2048 op/s (its smallest finite-field group; our group is 768 bits)\n");
  CWTLS_Manager_free(g_manager);
  CWTLS_ServerSupport_free(support);
  return 0;
}
