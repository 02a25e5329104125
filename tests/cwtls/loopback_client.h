// A minimal WTLS client that talks to a manager in the same process, for the
// layer's thread test, fuzz seeds and benchmark: full handshakes with DH_anon
// (any size) or RSA (the server's certificate key), the abbreviated handshake
// of a session it holds, and echo round trips, all with RC5_CBC/SHA. It
// reuses the layer's own formulas and record states, so it checks flows and
// concurrency, not interoperability (the python client does that).
//
// The manager's transport callback must be loopback_transport: it collects
// the datagrams a call produces in a thread-local inbox, which works because
// the layer calls back on the calling thread.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "cwtls/crypto_context.h"
#include "cwtls/cwtls.h"
#include "cwtls/handshake_messages.h"
#include "cwtls/key_derivation.h"
#include "cwtls/record_header.h"
#include "cwtls/record_layer.h"
#include "tests/cwtls/client_key_exchange.h"

namespace cwtls_test {

inline thread_local std::vector<std::vector<uint8_t>> t_inbox;

inline int loopback_transport(CWTLS_ConnectionId, const CWTLS_Block *datagram) {
  t_inbox.push_back(datagram->bytes);
  return 0;
}

struct ClientSession {
  std::vector<uint8_t> id;
  cwtls::SecretBytes master;
};

class LoopbackClient {
 public:
  LoopbackClient(CWTLS_Manager *manager, CWTLS_ConnectionAddress address)
      : manager_(manager), address_(address) {}

  // The datagrams the manager answered with; the call's result in *rc.
  std::vector<std::vector<uint8_t>> feed(std::span<const uint8_t> datagram, int *rc = nullptr) {
    // Clearing first means datagrams left by an earlier call, or by another client on this thread,
    // never count among this call's answers.
    t_inbox.clear();
    CWTLS_BlockPtr block(CWTLS_Block_new(datagram.data(), uint32_t(datagram.size())));
    const int r = CWTLS_Manager_T_unitDataInd(manager_, &address_, block.get());
    if (rc != nullptr) *rc = r;
    // After the move, t_inbox is valid but unspecified; the next feed clears it before use.
    return std::move(t_inbox);
  }

  // A full handshake with key exchange kx (DH_anon family or RSA), or an
  // abbreviated one when resume holds a session. true when established.
  bool handshake(uint8_t kx, const ClientSession *resume = nullptr) {
    // Fresh write and read states mean the ClientHello goes out as a plain record, and a repeated
    // handshake on the same client starts with no keys.
    write_ = std::make_unique<cwtls::WriteState>();
    read_ = std::make_unique<cwtls::ReadState>();
    messages_.clear();
    resumed_ = false;
    cwtls::random_bytes(client_random_.data(), client_random_.size());
    std::vector<uint8_t> body = {1};
    body.insert(body.end(), client_random_.begin(), client_random_.end());
    // An empty id asks for a full handshake; a held one asks the server to resume that session.
    const std::vector<uint8_t> sid = resume != nullptr ? resume->id : std::vector<uint8_t>();
    body.push_back(uint8_t(sid.size()));
    body.insert(body.end(), sid.begin(), sid.end());
    const uint8_t tail[] = {0, 3, kx, 1, 0, 0, 0, 2, 3, 3, 1, 0, 2, 5};
    body.insert(body.end(), std::begin(tail), std::end(tail));
    std::vector<uint8_t> hello;
    cwtls::append_handshake(hello, cwtls::handshake_type::kClientHello, body);
    // messages_ collects the raw handshake messages in order; both Finished values are computed
    // over it.
    messages_ = hello;
    std::vector<uint8_t> out;
    write_->seal(cwtls::content::kHandshake, hello, out);
    auto replies = feed(out);
    // The server's whole first flight must arrive as one datagram; any other count fails.
    if (replies.size() != 1) return false;
    std::vector<uint8_t> ske, cert;
    std::optional<cwtls::SecretBytes> server_finished;
    for (const auto &rec : cwtls::split_records(replies[0])) {
      std::vector<uint8_t> plain;
      const auto r = read_->open(rec, plain);
      // Records before the server's ChangeCipherSpec come back Plain and those after it Opened;
      // any other status, such as a failed MAC, ends the handshake.
      if (r.status != cwtls::OpenStatus::Plain && r.status != cwtls::OpenStatus::Opened) return false;
      if (rec.type == cwtls::content::kChangeCipherSpec) {
        // The read side switches to the server's keys here, so later records in the same datagram
        // open under them; the spec takes session_.master as it stands, which is the resumed
        // master once ServerHello matched.
        make_spec();
        if (read_->activate(spec_, cwtls::Direction::Server) != CWTLS_OK) return false;
        continue;
      }
      if (rec.type != cwtls::content::kHandshake) return false;
      auto msgs = cwtls::split_handshake(plain);
      if (!msgs) return false;
      for (const auto &m : *msgs) {
        if (m.type == cwtls::handshake_type::kFinished) {
          if (!check_finished(m.body, cwtls::Direction::Server)) return false;
          server_finished.emplace();
        } else if (m.type == cwtls::handshake_type::kServerHello) {
          // Bytes 1 to 16 hold the server random and byte 17 the id length; with n = 4 the body
          // must be exactly 18 + 4 + 6 = 28 bytes.
          if (m.body.size() < 18) return false;
          std::memcpy(server_random_.data(), m.body.data() + 1, 16);
          const size_t n = m.body[17];
          if (m.body.size() != 18 + n + 6) return false;
          session_.id.assign(m.body.begin() + 18, m.body.begin() + 18 + long(n));
          // Resumed only when the server echoes the same non-empty id; otherwise the id it sent
          // names a new session and the full path follows.
          resumed_ = resume != nullptr && n > 0 && session_.id == resume->id;
          if (resumed_) session_.master = resume->master;
        } else if (m.type == cwtls::handshake_type::kServerKeyExchange) {
          ske.assign(m.body.begin(), m.body.end());
        } else if (m.type == cwtls::handshake_type::kCertificate) {
          cert.assign(m.body.begin(), m.body.end());
        }
        // The server's Finished is appended only after its check, since each Finished covers just
        // the messages before it.
        messages_.insert(messages_.end(), m.raw.begin(), m.raw.end());
      }
    }
    std::vector<uint8_t> flight;
    if (resumed_) {
      // A resumed server flight must carry its Finished; without it the client sends nothing.
      if (!server_finished) return false;
      static constexpr uint8_t kCcs[] = {1};
      write_->seal(cwtls::content::kChangeCipherSpec, kCcs, flight);
      if (write_->activate(spec_, cwtls::Direction::Client) != CWTLS_OK) return false;
      seal_finished(flight);
      // A completed abbreviated handshake draws no answer, so any datagram back counts as failure.
      return feed(flight).empty();
    }
    cwtls::SecretBytes pre_master;
    std::vector<uint8_t> cke;
    // Builds the pre-master secret and the key exchange body from the server's key exchange and
    // certificate bodies; a false result ends the handshake.
    if (!client_key_exchange(kx, cwtls::kWtlsVersion, ske, cert, pre_master, cke)) return false;
    session_.master = cwtls::master_secret(cwtls::Hash::Sha1, pre_master.span(), client_random_,
                                           server_random_);
    // The spec must be rebuilt after the master secret changes so the activation below uses the
    // new keys.
    make_spec();
    std::vector<uint8_t> cke_msg;
    cwtls::append_handshake(cke_msg, cwtls::handshake_type::kClientKeyExchange, cke);
    messages_.insert(messages_.end(), cke_msg.begin(), cke_msg.end());
    write_->seal(cwtls::content::kHandshake, cke_msg, flight);
    static constexpr uint8_t kCcs[] = {1};
    write_->seal(cwtls::content::kChangeCipherSpec, kCcs, flight);
    // Activating after sealing the ChangeCipherSpec keeps that record plain while the Finished
    // after it goes under the new keys.
    if (write_->activate(spec_, cwtls::Direction::Client) != CWTLS_OK) return false;
    seal_finished(flight);
    replies = feed(flight);
    if (replies.size() != 1) return false;
    bool finished = false;
    // The second reply may hold only a plain ChangeCipherSpec and opened handshake records; any
    // other record fails at once.
    for (const auto &rec : cwtls::split_records(replies[0])) {
      std::vector<uint8_t> plain;
      const auto r = read_->open(rec, plain);
      if (rec.type == cwtls::content::kChangeCipherSpec && r.status == cwtls::OpenStatus::Plain) {
        if (read_->activate(spec_, cwtls::Direction::Server) != CWTLS_OK) return false;
      } else if (rec.type == cwtls::content::kHandshake && r.status == cwtls::OpenStatus::Opened) {
        auto msgs = cwtls::split_handshake(plain);
        // Only a record holding exactly one message, a valid server Finished, sets this; a reply
        // with only a ChangeCipherSpec leaves it false.
        finished = msgs && msgs->size() == 1 &&
                   check_finished((*msgs)[0].body, cwtls::Direction::Server);
      } else {
        return false;
      }
    }
    return finished;
  }

  // Sends data and expects the server to echo it back.
  bool echo(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    // Needs an earlier handshake call, since write_ and read_ stay null until then.
    if (write_->seal(cwtls::content::kApplicationData, data, out) != CWTLS_OK) return false;
    auto replies = feed(out);
    if (replies.size() != 1) return false;
    auto recs = cwtls::split_records(replies[0]);
    std::vector<uint8_t> plain;
    // The reply must be one record, opened under the server's keys, holding exactly the bytes
    // sent.
    return recs.size() == 1 && read_->open(recs[0], plain).status == cwtls::OpenStatus::Opened &&
           std::equal(plain.begin(), plain.end(), data.begin(), data.end());
  }

  const ClientSession &session() const { return session_; }
  bool resumed() const { return resumed_; }
  const CWTLS_ConnectionAddress &address() const { return address_; }

 private:
  // Starting from a default spec means no field from an earlier handshake survives; the master and
  // both randoms must already be set.
  void make_spec() {
    spec_ = cwtls::CipherSpec();
    spec_.bulk_cipher = 3;
    spec_.mac = 3;
    spec_.key_refresh = 5;
    spec_.master_secret = session_.master;
    spec_.client_random = client_random_;
    spec_.server_random = server_random_;
  }

  // Compares against the value over messages_ as it stands, so it must run before the Finished
  // itself is appended.
  bool check_finished(std::span<const uint8_t> body, cwtls::Direction dir) {
    const auto expected =
        cwtls::finished_value(cwtls::Hash::Sha1, session_.master.span(), dir, messages_);
    return body.size() == expected.size() &&
           std::equal(body.begin(), body.end(), expected.span().begin());
  }

  // The client's value is computed before its own message is appended; appending it lets the
  // server's later Finished cover it.
  void seal_finished(std::vector<uint8_t> &flight) {
    const auto verify = cwtls::finished_value(cwtls::Hash::Sha1, session_.master.span(),
                                              cwtls::Direction::Client, messages_);
    std::vector<uint8_t> fin;
    cwtls::append_handshake(fin, cwtls::handshake_type::kFinished, verify.span());
    messages_.insert(messages_.end(), fin.begin(), fin.end());
    write_->seal(cwtls::content::kHandshake, fin, flight);
  }

  CWTLS_Manager *manager_;
  CWTLS_ConnectionAddress address_;
  std::unique_ptr<cwtls::WriteState> write_;
  std::unique_ptr<cwtls::ReadState> read_;
  cwtls::Random client_random_{}, server_random_{};
  // Cleared at the start of each handshake and grown only by handshake messages, never by
  // ChangeCipherSpec records.
  std::vector<uint8_t> messages_;
  cwtls::CipherSpec spec_;
  ClientSession session_;
  // Set only when the server echoed the offered non-empty session id.
  bool resumed_ = false;
};

}  // namespace cwtls_test
