// Fuzz target for the ClientHello and what follows it from one address, with
// a caller's session cache that answers every session id: a hello naming any
// id runs the abbreviated handshake. Input: a flags byte, then chunks of
// [kind][length][bytes]. The first chunk is the ClientHello datagram, fed as
// is. When the server answers with an abbreviated flight and flags bit 0 is
// set, the harness completes that handshake as the client (it knows the
// cache's master secret), so the later chunks meet an established
// connection. Later chunks: kind bit 0 seals the bytes as one
// application_data record under the client's keys, otherwise they are fed
// raw (plain ClientHellos, alerts, junk) from the same address; kind bit 1
// feeds them from a second address instead. Checks: no crash; nothing fed
// raw, from either address, ends or disturbs the established connection:
// it still echoes at the end; a fresh address still completes a handshake.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cwtls/cwtls.h"
#include "cwtls/handshake_messages.h"
#include "cwtls/key_derivation.h"
#include "cwtls/record_header.h"
#include "cwtls/record_layer.h"
#include "tests/cwtls/loopback_client.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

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

// The client side of an abbreviated handshake the harness completed.
struct Resumed {
  cwtls::WriteState write;
  cwtls::ReadState read;
};

// Completes the abbreviated handshake that hello started, from the server's
// answer; null when the answer is not a verifiable abbreviated flight.
std::unique_ptr<Resumed> complete(cwtls_test::LoopbackClient &phone,
                                  std::span<const uint8_t> hello_datagram,
                                  const std::vector<std::vector<uint8_t>> &answer) {
  const auto hello_records = cwtls::split_records(hello_datagram);
  if (hello_records.empty() || answer.size() != 1) return nullptr;
  const auto hello_msgs = cwtls::split_handshake(hello_records[0].payload);
  if (!hello_msgs || hello_msgs->empty() || (*hello_msgs)[0].type != 1 ||
      (*hello_msgs)[0].body.size() < 17) {
    return nullptr;
  }
  const auto &hello = (*hello_msgs)[0];
  std::vector<uint8_t> messages(hello.raw.begin(), hello.raw.end());
  cwtls::CipherSpec spec;
  spec.bulk_cipher = 3;
  spec.mac = 3;
  spec.master_secret = cwtls::SecretBytes(std::span<const uint8_t>(kMaster));
  std::copy_n(hello.body.begin() + 1, 16, spec.client_random.begin());
  auto r = std::make_unique<Resumed>();
  bool finished = false;
  for (const auto &rec : cwtls::split_records(answer[0])) {
    std::vector<uint8_t> plain;
    const auto status = r->read.open(rec, plain).status;
    if (rec.type == cwtls::content::kChangeCipherSpec && status == cwtls::OpenStatus::Plain) {
      if (r->read.activate(spec, cwtls::Direction::Server) != CWTLS_OK) return nullptr;
      continue;
    }
    if (rec.type != cwtls::content::kHandshake ||
        (status != cwtls::OpenStatus::Plain && status != cwtls::OpenStatus::Opened)) {
      return nullptr;
    }
    const auto msgs = cwtls::split_handshake(plain);
    if (!msgs || msgs->size() != 1) return nullptr;
    const auto &m = (*msgs)[0];
    if (m.type == cwtls::handshake_type::kServerHello && m.body.size() >= 24) {
      std::copy_n(m.body.begin() + 1, 16, spec.server_random.begin());
      spec.key_refresh = m.body.back();
    } else if (m.type == cwtls::handshake_type::kFinished) {
      const auto expected = cwtls::finished_value(cwtls::Hash::Sha1, spec.master_secret.span(),
                                                  cwtls::Direction::Server, messages);
      if (!std::equal(m.body.begin(), m.body.end(), expected.span().begin(),
                      expected.span().end())) {
        return nullptr;
      }
      finished = true;
    } else {
      return nullptr;
    }
    messages.insert(messages.end(), m.raw.begin(), m.raw.end());
  }
  if (!finished) return nullptr;
  // The ChangeCipherSpec follows the ClientHello's number, and seal keeps
  // the last number, 65535, for the closing alert: after a hello numbered
  // 65534 or above there is none left for it, and the input is skipped.
  if (hello_records[0].sequence >= cwtls::kSequenceSpace - 2) return nullptr;
  std::vector<uint8_t> flight;
  while (r->write.next_sequence() <= hello_records[0].sequence) {
    flight.clear();
    if (r->write.seal(cwtls::content::kHandshake, {}, flight) != CWTLS_OK) return nullptr;
  }
  flight.clear();
  static constexpr uint8_t kCcs[] = {1};
  if (r->write.seal(cwtls::content::kChangeCipherSpec, kCcs, flight) != CWTLS_OK ||
      r->write.activate(spec, cwtls::Direction::Client) != CWTLS_OK) {
    return nullptr;
  }
  const auto verify = cwtls::finished_value(cwtls::Hash::Sha1, spec.master_secret.span(),
                                            cwtls::Direction::Client, messages);
  std::vector<uint8_t> fin;
  cwtls::append_handshake(fin, cwtls::handshake_type::kFinished, verify.span());
  r->write.seal(cwtls::content::kHandshake, fin, flight);
  Check(phone.feed(flight).empty());  // the abbreviated handshake's last flight is not answered
  return r;
}

// Sends data under the client's keys; true when the server echoes it.
bool echo(cwtls_test::LoopbackClient &phone, Resumed &r, std::span<const uint8_t> data) {
  std::vector<uint8_t> record;
  if (r.write.seal(cwtls::content::kApplicationData, data, record) != CWTLS_OK) return false;
  const auto replies = phone.feed(record);
  if (replies.size() != 1) return false;
  const auto recs = cwtls::split_records(replies[0]);
  std::vector<uint8_t> plain;
  return recs.size() == 1 && r.read.open(recs[0], plain).status == cwtls::OpenStatus::Opened &&
         std::equal(plain.begin(), plain.end(), data.begin(), data.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const CWTLS_TransportCallbacks transport = {cwtls_test::loopback_transport, nullptr};
  const CWTLS_EventCallbacks events = {echo_back, nullptr, nullptr};
  g_manager = CWTLS_ServerManager_new(support(), &transport, &events, nullptr);
  Check(g_manager != nullptr);
  const uint8_t flags = data[0];
  cwtls_test::LoopbackClient phone(g_manager, kPhone);
  cwtls_test::LoopbackClient other(g_manager, kOther);
  std::unique_ptr<Resumed> resumed;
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
      const auto answer = phone.feed(bytes);
      if (flags & 1) resumed = complete(phone, bytes, answer);
    } else if ((kind & 1) && resumed) {
      Check(len == 0 || echo(phone, *resumed, bytes));  // data still passes
    } else {
      ((kind & 2) ? other : phone).feed(bytes);
    }
  }
  if (resumed) {
    const uint8_t probe[] = {'s', 't', 'i', 'l', 'l'};
    Check(echo(phone, *resumed, probe));
  }
  CWTLS_Manager_purge(g_manager);
  cwtls_test::LoopbackClient fresh(g_manager, {0x0A0000FF, 1, 0x7F000001, 9203});
  Check(fresh.handshake(CWTLS_DH_ANON_512));
  const uint8_t ok[] = {'o', 'k'};
  Check(fresh.echo(ok));
  CWTLS_Manager_free(g_manager);
  g_manager = nullptr;
  return 0;
}
