// A phone for the WTLS fuzz targets that runs its handshakes in steps, so a
// target can put fuzzed datagrams between them: the ClientHello (built here
// with a new random, or fuzzed bytes), then the finishing flight (full:
// ClientKeyExchange, ChangeCipherSpec, Finished; abbreviated:
// ChangeCipherSpec, Finished) in one or more datagrams, each sent when the
// target says. A handshake started while the phone holds an established
// connection runs beside it on the server, and takes its place once it
// completes. Full handshakes with DH_anon and RSA (the certificate's key),
// abbreviated ones for a session whose master secret the phone knows.
//
// The phone keeps the keys of its established connection ("live") and, for
// each finishing flight that went out without the server's Finished coming
// back (always so in an abbreviated handshake), the keys of that handshake
// ("pending"): data then tells which of them the server holds. Nothing a
// sender without the keys can do may take them all away: echo() reports
// that.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cwtls/alert.h"
#include "cwtls/cipher_suites.h"
#include "cwtls/crypto_context.h"
#include "cwtls/cwtls.h"
#include "cwtls/handshake_messages.h"
#include "cwtls/key_derivation.h"
#include "cwtls/record_header.h"
#include "cwtls/record_layer.h"
#include "tests/cwtls/client_key_exchange.h"
#include "tests/cwtls/loopback_client.h"

namespace wtls_fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// The record states of one connection of the phone.
struct Keys {
  cwtls::WriteState write;
  cwtls::ReadState read;
};

struct Session {
  std::vector<uint8_t> id;
  cwtls::SecretBytes master;
};

enum class EchoResult {
  Passed,        // the server echoed the data under the keys it holds
  Failed,        // the phone held an established connection and neither key set works
  NoConnection,  // the phone holds no established connection (nor a pending one that works)
};

class Phone {
 public:
  // Each handshake costs key exchange work on both sides (and finishing a
  // hello numbered near the end of the sequence space, tens of thousands of
  // seals): a bounded number keeps every input well inside the fuzzer's
  // time limit, whatever it holds.
  static constexpr int kMaxHandshakes = 16;

  Phone(CWTLS_Manager *manager, CWTLS_ConnectionAddress address) : link_(manager, address) {}

  std::vector<std::vector<uint8_t>> feed(std::span<const uint8_t> datagram) {
    return link_.feed(datagram);
  }

  // A ClientHello datagram with a new random offering key exchange kx and
  // RC5_CBC/SHA alone, naming session when given.
  static std::vector<uint8_t> make_hello(uint8_t kx, const Session *session) {
    std::vector<uint8_t> body = {cwtls::kWtlsVersion};
    cwtls::Random random{};
    cwtls::random_bytes(random.data(), random.size());
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(session != nullptr ? uint8_t(session->id.size()) : 0);
    if (session != nullptr) body.insert(body.end(), session->id.begin(), session->id.end());
    const uint8_t tail[] = {0, 3, kx, 1, 0, 0, 0, 2, 3, 3, 1, 0, 2, 5};
    body.insert(body.end(), std::begin(tail), std::end(tail));
    std::vector<uint8_t> hello, datagram;
    cwtls::append_handshake(hello, cwtls::handshake_type::kClientHello, body);
    cwtls::WriteState plain;
    plain.seal(cwtls::content::kHandshake, hello, datagram);
    return datagram;
  }

  // Sends hello (its first record a plain ClientHello) as the phone's new
  // handshake, which replaces any the phone had under way, and reads the
  // answer. resume_master: the master secret of the session the hello names
  // (an abbreviated handshake needs it). True when the answer is a first
  // flight the phone can finish: the finishing flight is then ready, cut
  // into datagrams after record i when bit i of split is set.
  // A phone starts at most kMaxHandshakes; later calls send nothing and
  // return false.
  bool start(std::span<const uint8_t> hello, const cwtls::SecretBytes *resume_master, uint8_t split) {
    attempt_.reset();
    if (handshakes_ == kMaxHandshakes) return false;
    ++handshakes_;
    last_sent_.assign(hello.begin(), hello.end());
    const auto answer = feed(hello);
    auto a = std::make_unique<Attempt>();
    if (!read_first_flight(*a, hello, answer, resume_master) || !make_finishing_flight(*a, split)) {
      return false;
    }
    attempt_ = std::move(a);
    return true;
  }

  // The handshake under way is an abbreviated one.
  bool abbreviated() const { return attempt_ != nullptr && attempt_->resumed; }

  // Sends the next datagram of the finishing flight; the server's answers.
  // After the last one the handshake's keys become live when the server's
  // Finished came back and verified, pending otherwise.
  std::vector<std::vector<uint8_t>> send_next() {
    if (!attempt_) return {};
    Attempt &a = *attempt_;
    last_sent_ = a.datagrams[a.next++];
    auto replies = feed(last_sent_);
    if (a.next < a.datagrams.size()) return replies;
    bool finished = false;
    if (!a.resumed) {
      for (const auto &d : replies) finished = finished || read_last_flight(a, d);
    }
    auto keys = std::move(a.keys);
    attempt_.reset();
    if (finished) {
      live_ = std::move(keys);
      pending_.clear();
    } else {
      pending_.push_back(std::move(keys));
    }
    return replies;
  }

  // Sends every datagram left of the finishing flight; the answers to the last.
  std::vector<std::vector<uint8_t>> send_rest() {
    std::vector<std::vector<uint8_t>> replies;
    while (attempt_) replies = send_next();
    return replies;
  }

  // The latest pending keys become live without asking the server: for a
  // handshake nothing else came between.
  void take_pending() {
    if (pending_.empty()) return;
    live_ = std::move(pending_.back());
    pending_.clear();
  }

  // Sends the phone's last handshake datagram again, as a phone does when
  // an answer is slow to come.
  void repeat() {
    if (!last_sent_.empty()) feed(last_sent_);
  }

  // Ends the established connection with a protected connection_close_notify.
  void close() {
    if (!live_) return;
    const auto body = cwtls::alert_body(cwtls::alert_level::kWarning,
                                        cwtls::alert_description::kConnectionCloseNotify, {});
    std::vector<uint8_t> record;
    if (live_->write.seal(cwtls::content::kAlert, body, record) == CWTLS_OK) feed(record);
    live_.reset();
  }

  // Sends data (not empty) under the live keys, then under the pending ones,
  // latest first; the keys the server echoes it under are live from then on.
  EchoResult echo(std::span<const uint8_t> data) {
    const bool had_live = live_ != nullptr;
    if (live_ && echoes(*live_, data)) {
      pending_.clear();
      return EchoResult::Passed;
    }
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (echoes(**it, data)) {
        live_ = std::move(*it);
        pending_.clear();
        return EchoResult::Passed;
      }
    }
    live_.reset();
    pending_.clear();
    return had_live ? EchoResult::Failed : EchoResult::NoConnection;
  }

  // The steps both WTLS fuzz targets take for chunk kinds 3 to 6 (kind >> 5);
  // their seed corpora rely on these numbers. False for another kind.
  bool step(unsigned kind) {
    switch (kind) {
      case 3:
        send_next();
        return true;
      case 4:
        send_rest();
        return true;
      case 5:
        repeat();
        return true;
      case 6:
        close();
        return true;
      default:
        return false;
    }
  }

  bool established() const { return live_ != nullptr; }
  // The session of the phone's latest full handshake (empty id: none yet).
  const Session &session() const { return session_; }

 private:
  struct Attempt {
    cwtls::Random client_random{};
    uint8_t client_version = 0;
    std::vector<uint8_t> messages;  // what the Finished values hash
    cwtls::CipherSpec spec;
    std::vector<uint8_t> session_id;
    bool resumed = false;
    std::unique_ptr<Keys> keys = std::make_unique<Keys>();
    std::vector<uint8_t> key_exchange;            // the ClientKeyExchange message
    std::vector<std::vector<uint8_t>> datagrams;  // the finishing flight
    size_t next = 0;
  };

  static cwtls::Hash hash_of(const cwtls::CipherSpec &spec) {
    const cwtls::MacInfo *mac = cwtls::mac_by_id(spec.mac);
    return mac != nullptr ? mac->hash : cwtls::Hash::Sha1;
  }

  static bool verify_finished(const Attempt &a, std::span<const uint8_t> body) {
    const auto expected = cwtls::finished_value(hash_of(a.spec), a.spec.master_secret.span(),
                                                cwtls::Direction::Server, a.messages);
    return body.size() == expected.size() &&
           std::equal(body.begin(), body.end(), expected.span().begin());
  }

  bool read_first_flight(Attempt &a, std::span<const uint8_t> hello,
                         const std::vector<std::vector<uint8_t>> &answer,
                         const cwtls::SecretBytes *resume_master) {
    const auto hello_records = cwtls::split_records(hello);
    if (hello_records.empty() || hello_records[0].ciphered || answer.size() != 1) return false;
    const auto hello_msgs = cwtls::split_handshake(hello_records[0].payload);
    if (!hello_msgs || hello_msgs->size() != 1 ||
        (*hello_msgs)[0].type != cwtls::handshake_type::kClientHello) {
      return false;
    }
    const auto parsed = cwtls::parse_client_hello((*hello_msgs)[0].body);
    if (!parsed) return false;
    a.client_random = parsed->random;
    a.client_version = parsed->version;
    a.spec.client_random = parsed->random;
    a.messages.assign((*hello_msgs)[0].raw.begin(), (*hello_msgs)[0].raw.end());
    plain_above_ = hello_records[0].has_sequence ? uint32_t(hello_records[0].sequence) + 1 : 1;

    uint8_t kx = 0;
    std::vector<uint8_t> ske, cert;
    bool done = false, finished = false;
    for (const auto &rec : cwtls::split_records(answer[0])) {
      std::vector<uint8_t> plain;
      const auto status = a.keys->read.open(rec, plain).status;
      if (rec.type == cwtls::content::kChangeCipherSpec && status == cwtls::OpenStatus::Plain) {
        if (resume_master == nullptr || a.session_id != parsed->session_id) return false;
        a.resumed = true;
        a.spec.master_secret = *resume_master;
        if (a.keys->read.activate(a.spec, cwtls::Direction::Server) != CWTLS_OK) return false;
        continue;
      }
      if (rec.type != cwtls::content::kHandshake ||
          (status != cwtls::OpenStatus::Plain && status != cwtls::OpenStatus::Opened)) {
        return false;
      }
      const auto msgs = cwtls::split_handshake(plain);
      if (!msgs) return false;
      for (const auto &m : *msgs) {
        using namespace cwtls::handshake_type;
        if (m.type == kServerHello) {
          if (m.body.size() < 18) return false;
          const size_t n = m.body[17];
          if (m.body.size() != 18 + n + 6) return false;
          std::copy_n(m.body.begin() + 1, 16, a.spec.server_random.begin());
          a.session_id.assign(m.body.begin() + 18, m.body.begin() + 18 + long(n));
          const uint8_t key_id = m.body[18 + n];
          if (key_id == 0 || key_id > parsed->key_exchanges.size()) return false;
          kx = parsed->key_exchanges[key_id - 1].suite;
          a.spec.bulk_cipher = m.body[18 + n + 1];
          a.spec.mac = m.body[18 + n + 2];
          a.spec.key_refresh = m.body.back();
        } else if (m.type == kServerKeyExchange) {
          ske.assign(m.body.begin(), m.body.end());
        } else if (m.type == kCertificate) {
          cert.assign(m.body.begin(), m.body.end());
        } else if (m.type == kServerHelloDone) {
          done = true;
        } else if (m.type == kFinished && a.resumed) {
          if (!verify_finished(a, m.body)) return false;
          finished = true;
        } else {
          return false;
        }
        a.messages.insert(a.messages.end(), m.raw.begin(), m.raw.end());
      }
    }
    if (a.resumed) return finished;
    if (!done) return false;
    cwtls::SecretBytes pre_master;
    std::vector<uint8_t> cke;
    if (!cwtls_test::client_key_exchange(kx, a.client_version, ske, cert, pre_master, cke)) {
      return false;
    }
    a.spec.master_secret = cwtls::master_secret(hash_of(a.spec), pre_master.span(),
                                                a.spec.client_random, a.spec.server_random);
    std::vector<uint8_t> msg;
    cwtls::append_handshake(msg, cwtls::handshake_type::kClientKeyExchange, cke);
    a.messages.insert(a.messages.end(), msg.begin(), msg.end());
    a.key_exchange = std::move(msg);
    return true;
  }

  // Seals the finishing flight. Its plain records must carry numbers above
  // the ClientHello's, and seal keeps the last number, 65535, for the
  // closing alert: a hello numbered too high for them cannot be finished.
  bool make_finishing_flight(Attempt &a, uint8_t split) {
    std::vector<std::vector<uint8_t>> records;
    const uint32_t plain_records = a.resumed ? 1 : 2;
    if (plain_above_ + plain_records > cwtls::kSequenceSpace - 1) return false;
    std::vector<uint8_t> scratch;
    while (a.keys->write.next_sequence() < plain_above_) {
      scratch.clear();
      if (a.keys->write.seal(cwtls::content::kHandshake, {}, scratch) != CWTLS_OK) return false;
    }
    if (!a.resumed) {
      records.emplace_back();
      if (a.keys->write.seal(cwtls::content::kHandshake, a.key_exchange, records.back()) != CWTLS_OK) {
        return false;
      }
    }
    static constexpr uint8_t kCcs[] = {1};
    records.emplace_back();
    if (a.keys->write.seal(cwtls::content::kChangeCipherSpec, kCcs, records.back()) != CWTLS_OK ||
        a.keys->write.activate(a.spec, cwtls::Direction::Client) != CWTLS_OK) {
      return false;
    }
    const auto verify = cwtls::finished_value(hash_of(a.spec), a.spec.master_secret.span(),
                                              cwtls::Direction::Client, a.messages);
    std::vector<uint8_t> fin;
    cwtls::append_handshake(fin, cwtls::handshake_type::kFinished, verify.span());
    a.messages.insert(a.messages.end(), fin.begin(), fin.end());
    records.emplace_back();
    if (a.keys->write.seal(cwtls::content::kHandshake, fin, records.back()) != CWTLS_OK) {
      return false;
    }
    std::vector<uint8_t> datagram;
    for (size_t i = 0; i < records.size(); ++i) {
      datagram.insert(datagram.end(), records[i].begin(), records[i].end());
      if ((split >> i & 1) || i + 1 == records.size()) {
        a.datagrams.push_back(std::move(datagram));
        datagram.clear();
      }
    }
    if (!a.resumed && !a.session_id.empty()) {
      session_.id = a.session_id;
      session_.master = a.spec.master_secret;
    }
    return true;
  }

  // True when datagram is the server's ChangeCipherSpec and a verified Finished.
  static bool read_last_flight(Attempt &a, const std::vector<uint8_t> &datagram) {
    bool finished = false;
    for (const auto &rec : cwtls::split_records(datagram)) {
      std::vector<uint8_t> plain;
      const auto status = a.keys->read.open(rec, plain).status;
      if (rec.type == cwtls::content::kChangeCipherSpec && status == cwtls::OpenStatus::Plain) {
        if (a.keys->read.activate(a.spec, cwtls::Direction::Server) != CWTLS_OK) return false;
      } else if (rec.type == cwtls::content::kHandshake && status == cwtls::OpenStatus::Opened) {
        const auto msgs = cwtls::split_handshake(plain);
        finished = msgs && msgs->size() == 1 &&
                   (*msgs)[0].type == cwtls::handshake_type::kFinished &&
                   verify_finished(a, (*msgs)[0].body);
      } else {
        return false;
      }
    }
    return finished;
  }

  bool echoes(Keys &k, std::span<const uint8_t> data) {
    std::vector<uint8_t> record;
    if (k.write.seal(cwtls::content::kApplicationData, data, record) != CWTLS_OK) return false;
    for (const auto &reply : feed(record)) {
      for (const auto &rec : cwtls::split_records(reply)) {
        std::vector<uint8_t> plain;
        if (rec.type == cwtls::content::kApplicationData &&
            k.read.open(rec, plain).status == cwtls::OpenStatus::Opened &&
            std::equal(plain.begin(), plain.end(), data.begin(), data.end())) {
          return true;
        }
      }
    }
    return false;
  }

  cwtls_test::LoopbackClient link_;
  std::unique_ptr<Keys> live_;
  std::vector<std::unique_ptr<Keys>> pending_;  // at most kMaxHandshakes
  std::unique_ptr<Attempt> attempt_;
  int handshakes_ = 0;
  uint32_t plain_above_ = 1;  // the lowest number the finishing flight's plain records may take
  std::vector<uint8_t> last_sent_;
  Session session_;
};

}  // namespace wtls_fuzz
