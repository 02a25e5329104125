// The server side of one WTLS connection (see connection.h).
//
// Flights: every server flight goes out as one datagram, one handshake
// message per record, numbered from 0 in the clear: ServerHello,
// Certificate or ServerKeyExchange, ServerHelloDone; later ChangeCipherSpec
// and the Finished (number 0 under the new keys). A flight is kept so that a
// repeated ClientHello (same random) or a repeated client flight gets the
// same bytes again; the server never resends on its own. In an abbreviated
// handshake the client's last flight is never acknowledged: a protected
// record that arrives before it makes the server repeat its flight, which
// tells the client to send its last flight again; the record itself is kept
// (a few of them) and read once that flight arrives, so data that overtook
// the flight is not lost. A repeat of that last flight after the handshake
// completed needs no answer: the client already holds everything.
#include "cwtls/connection.h"

#include <ctime>

#include <openssl/crypto.h>

#include "cwtls/alert.h"
#include "cwtls/crypto_context.h"
#include "cwtls/key_exchange.h"

namespace cwtls {

namespace {

constexpr uint8_t kIllegalParameter = 47;

// A flight is sent again at most this often per handshake, and not sooner
// than this after it last went out (the client itself waits 1 s before its
// first retransmission).
constexpr uint8_t kMaxFlightResends = 3;
constexpr std::chrono::milliseconds kMinResendInterval{500};

// Protected records held for an abbreviated handshake whose last client
// flight has not arrived yet: how many and how many bytes at most.
constexpr size_t kMaxEarlyRecords = 4;
constexpr size_t kMaxEarlyBytes = 8192;

bool begins_with_client_hello(const Record &rec) {
  return !rec.ciphered && rec.type == content::kHandshake && !rec.payload.empty() &&
         rec.payload[0] == handshake_type::kClientHello;
}

int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

bool known_parameter_index(uint8_t index) {
  return index == 0 || index == 1 || index == kExplicitParameters;
}

bool is_rsa_family(uint8_t kx) { return kx >= CWTLS_RSA && kx <= CWTLS_RSA_768; }
bool is_rsa_anon(uint8_t kx) { return kx >= CWTLS_RSA_ANON && kx <= CWTLS_RSA_ANON_768; }

// Temporary key size of an anonymous suite: 512 or 768 bits.
int tmp_bits(uint8_t kx) {
  return (kx == CWTLS_DH_ANON_512 || kx == CWTLS_RSA_ANON_512) ? 512 : 768;
}

// The most bits the identity's modulus may have for an RSA suite (0: any).
int rsa_limit(uint8_t kx) { return kx == CWTLS_RSA_512 ? 512 : kx == CWTLS_RSA_768 ? 768 : 0; }

}  // namespace

Connection::Connection(CWTLS_ServerSupport &support, CWTLS_ConnectionId id,
                       const CWTLS_ConnectionAddress &address, bool successor)
    : last_activity(now_ticks()),
      handshake_started(now_ticks()),
      support_(support),
      id_(id),
      address_(address),
      successor_(successor) {
  reset_handshake();
}

Connection::~Connection() = default;

Hash Connection::hash() const {
  const MacInfo *mac = mac_by_id(spec_.mac);
  return mac != nullptr ? mac->hash : Hash::Sha1;
}

void Connection::reset_handshake() {
  write_ = std::make_unique<WriteState>();
  read_ = std::make_unique<ReadState>(support_.duplicate_list_length);
  messages_.clear();
  client_plain_high_ = -1;
  spec_ = CipherSpec();
  key_exchange_ = key_exchange_index_ = 0;
  identity_.reset();
  rsa_key_.reset();
  dh_key_.reset();
  session_id_.clear();
  hello_flight_.clear();
  last_flight_.clear();
  resends_ = 0;
  resumed_ = false;
  early_records_.clear();
  early_bytes_ = 0;
  state_ = State::Idle;
}

bool Connection::repeats_own_hello(const Record &rec) const {
  const auto messages = split_handshake(rec.payload);
  if (!messages || messages->empty()) {
    return false;
  }
  const auto hello = parse_client_hello((*messages)[0].body);
  return hello && hello->random == client_random_;
}

void Connection::adopt(Connection &next) {
  state_ = next.state_;
  write_ = std::move(next.write_);
  read_ = std::move(next.read_);
  client_random_ = next.client_random_;
  client_version_ = next.client_version_;
  messages_ = std::move(next.messages_);
  client_plain_high_ = next.client_plain_high_;
  spec_ = std::move(next.spec_);
  key_exchange_ = next.key_exchange_;
  key_exchange_index_ = next.key_exchange_index_;
  identity_ = std::move(next.identity_);
  rsa_key_ = std::move(next.rsa_key_);
  dh_key_ = std::move(next.dh_key_);
  session_id_ = std::move(next.session_id_);
  hello_flight_ = std::move(next.hello_flight_);
  last_flight_ = std::move(next.last_flight_);
  resends_ = next.resends_;
  flight_sent_ = next.flight_sent_;
  resumed_ = next.resumed_;
  early_records_ = std::move(next.early_records_);
  early_bytes_ = next.early_bytes_;
  handshake_started = next.handshake_started.load();
}

void Connection::run_successor(std::span<const uint8_t> datagram,
                               std::chrono::seconds session_timeout, Output &out) {
  if (next_ == nullptr) {
    next_ = std::make_unique<Connection>(support_, id_, address_, true);
  }
  Output o;
  next_->on_datagram(datagram, session_timeout, o);
  for (auto &d : o.datagrams) {
    out.datagrams.push_back(std::move(d));
  }
  out.accepted = out.accepted || o.accepted;
  if (o.close) {
    next_.reset();  // the new handshake failed; the connection stays as it was
    return;
  }
  if (o.established) {
    adopt(*next_);
    next_.reset();
    out.established = true;
    out.flight_bytes = o.flight_bytes;
    for (auto &d : o.deliveries) {
      out.deliveries.push_back(std::move(d));
    }
  }
}

bool Connection::seal_into(std::vector<uint8_t> &datagram, uint8_t type,
                           std::span<const uint8_t> payload) {
  return write_->seal(type, payload, datagram) == CWTLS_OK;
}

void Connection::fail(uint8_t level, uint8_t description, std::span<const uint8_t> offending,
                      Output &out) {
  const auto body = alert_body(level, description, offending);
  std::vector<uint8_t> datagram;
  if (seal_into(datagram, content::kAlert, body)) {
    out.datagrams.push_back(std::move(datagram));
  }
  if (level >= alert_level::kCritical) {
    // Only a record under the session's keys (the only records taken once
    // the read keys are in force) may cost the session: a plain one could
    // come from anyone who read its id on the wire.
    if (level == alert_level::kFatal && !session_id_.empty() && read_->active()) {
      support_.sessions.forget(session_id_);
    }
    state_ = State::Closed;
    out.close = true;
  }
}

void Connection::on_datagram(std::span<const uint8_t> datagram,
                             std::chrono::seconds session_timeout, Output &out) {
  const auto records = split_records(datagram);
  if (!successor_ && state_ == State::Established && !records.empty() && !records[0].ciphered &&
      (next_ != nullptr || begins_with_client_hello(records[0]))) {
    if (next_ == nullptr && repeats_own_hello(records[0])) {
      return;  // a late copy of the ClientHello this connection answered
    }
    run_successor(datagram, session_timeout, out);
    return;
  }
  Repeat repeat = Repeat::None;
  hello_taken_ = false;
  std::vector<uint8_t> fragment;
  for (const Record &rec : records) {
    if (state_ == State::Closed) {
      break;
    }
    open_record(rec, fragment, session_timeout, out, repeat);
  }
  if (state_ == State::Established && !early_records_.empty()) {
    // The handshake the held records waited for is complete: read them now.
    const auto held = std::move(early_records_);
    early_records_.clear();
    early_bytes_ = 0;
    for (const auto &bytes : held) {
      for (const Record &rec : split_records(bytes)) {
        if (state_ == State::Closed) {
          break;
        }
        open_record(rec, fragment, session_timeout, out, repeat);
      }
    }
  }
  OPENSSL_cleanse(fragment.data(), fragment.size());
  if (state_ == State::Closed) {
    if (next_ != nullptr) {
      // The client ended the old connection while starting a new handshake
      // from the same address: the new handshake carries on in its place.
      adopt(*next_);
      next_.reset();
      out.close = false;
      half_open = state_ != State::Established;
    }
    return;
  }
  if (!out.accepted && next_ != nullptr) {
    // Nothing opened under the old keys: the records may belong to the
    // new handshake (its Finished, or data that overtook it).
    run_successor(datagram, session_timeout, out);
  }
  // A flight goes out again only a few times per handshake and not sooner
  // than the resend interval: a forged repeat cannot make the server send
  // its flight at the rate the forger chooses.
  const std::vector<uint8_t> *again = repeat == Repeat::Hello        ? &hello_flight_
                                      : repeat == Repeat::LastFlight ? &last_flight_
                                                                     : nullptr;
  // In an abbreviated handshake the first protected record before the
  // client's last flight is the only sign that this flight was lost: the
  // flight goes again at once, the first time.
  const bool prompt = repeat == Repeat::LastFlight && resends_ == 0 &&
                      state_ == State::ResumedAwaitChangeCipherSpec;
  const int64_t now = now_ticks();
  if (again != nullptr && !again->empty() && resends_ < kMaxFlightResends &&
      (prompt || now - flight_sent_ >= std::chrono::duration_cast<Clock::duration>(
                                           kMinResendInterval).count())) {
    ++resends_;
    flight_sent_ = now;
    out.datagrams.push_back(*again);
  }
  half_open = state_ != State::Established;
}

void Connection::open_record(const Record &rec, std::vector<uint8_t> &fragment,
                             std::chrono::seconds session_timeout, Output &out, Repeat &repeat) {
  const OpenResult r = read_->open(rec, fragment);
  switch (r.status) {
    case OpenStatus::Dropped:
      if (rec.ciphered && state_ == State::ResumedAwaitChangeCipherSpec) {
        repeat = Repeat::LastFlight;  // the client's last flight went missing
        if (early_records_.size() < kMaxEarlyRecords &&
            early_bytes_ + rec.bytes.size() <= kMaxEarlyBytes) {
          early_records_.emplace_back(rec.bytes.begin(), rec.bytes.end());
          early_bytes_ += rec.bytes.size();
        }
      }
      break;
    case OpenStatus::Duplicate:
      out.accepted = true;
      if (r.type == content::kHandshake && state_ == State::Established && !resumed_) {
        repeat = Repeat::LastFlight;  // the client's Finished again
      }
      break;
    case OpenStatus::Plain:
    case OpenStatus::Opened:
      out.accepted = true;
      handle_record(rec, fragment, r.status == OpenStatus::Opened, session_timeout, out, repeat);
      break;
  }
}

void Connection::handle_record(const Record &rec, std::vector<uint8_t> &fragment,
                               bool protected_record, std::chrono::seconds session_timeout,
                               Output &out, Repeat &repeat) {
  switch (rec.type) {
    case content::kAlert:
      handle_alert(rec, fragment, protected_record, out);
      return;
    case content::kApplicationData:
      if (protected_record && state_ == State::Established) {
        out.deliveries.push_back(fragment);
      }
      return;
    case content::kChangeCipherSpec:
    case content::kHandshake:
      break;
    default:
      if (protected_record || !read_->active()) {
        fail(alert_level::kFatal, alert_description::kUnexpectedMessage, rec.bytes, out);
      }
      return;
  }
  if (!protected_record) {
    // A plain record numbered at or below one already taken belongs to a
    // flight the client sent again, unless it starts a new handshake.
    const bool hello = rec.type == content::kHandshake && !fragment.empty() &&
                       fragment[0] == handshake_type::kClientHello;
    // Such a record is dropped without an answer: anyone can send a plain
    // record with an old number, and only a repeated ClientHello or a
    // repeated protected Finished shows that the client missed a flight.
    if (!hello && rec.has_sequence && int32_t(rec.sequence) <= client_plain_high_) {
      return;
    }
    // Once the client's keys are in force, a plain record could come from
    // anyone: dropped like a record that fails its MAC, so that it cannot
    // end the connection. (A datagram that begins with a new ClientHello
    // goes to a handshake of its own, see on_datagram.) Until the client's
    // Finished verified, though, those keys may be anyone's (a forged
    // ClientKeyExchange and ChangeCipherSpec): a ClientHello still starts
    // the handshake over, so that no forged datagram can lock the client
    // out of its address and port.
    if (read_->active() && !(hello && state_ != State::Established)) {
      return;
    }
  }
  if (rec.type == content::kChangeCipherSpec) {
    if (protected_record || fragment.size() != 1 || fragment[0] != 1 ||
        (state_ != State::AwaitChangeCipherSpec &&
         state_ != State::ResumedAwaitChangeCipherSpec)) {
      fail(alert_level::kFatal, alert_description::kUnexpectedMessage, rec.bytes, out);
      return;
    }
    if (read_->activate(spec_, Direction::Client) != CWTLS_OK) {
      fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
      return;
    }
    client_plain_high_ = std::max<int32_t>(client_plain_high_, rec.sequence);
    state_ = state_ == State::AwaitChangeCipherSpec ? State::AwaitFinished
                                                    : State::ResumedAwaitFinished;
    return;
  }
  auto messages = split_handshake(fragment);
  if (!messages || messages->empty()) {
    fail(alert_level::kFatal, alert_description::kDecodeError, rec.bytes, out);
    return;
  }
  for (const HandshakeMessage &msg : *messages) {
    if (state_ == State::Closed) {
      return;
    }
    handle_message(rec, msg, protected_record, session_timeout, out, repeat);
  }
  if (!protected_record && state_ != State::Closed) {
    client_plain_high_ = std::max<int32_t>(client_plain_high_, rec.sequence);
  }
}

void Connection::handle_alert(const Record &rec, std::span<const uint8_t> body,
                              bool protected_record, Output &out) {
  // Once the peer's keys are in force only its protected alerts count: a
  // plain one could come from anyone.
  if (!protected_record && read_->active()) {
    return;
  }
  const auto alert = parse_alert(body);
  if (!alert) {
    return;
  }
  (void)rec;
  const bool ends = alert->level >= alert_level::kCritical ||
                    alert->description == alert_description::kConnectionCloseNotify ||
                    alert->description == alert_description::kSessionCloseNotify;
  if (!ends) {
    return;
  }
  // Only an alert under the session's keys may forget it: ids travel in
  // the clear, so anyone could name one in a ClientHello and then send a
  // plain alert.
  if ((alert->level == alert_level::kFatal ||
       alert->description == alert_description::kSessionCloseNotify) &&
      !session_id_.empty() && protected_record) {
    support_.sessions.forget(session_id_);
  }
  state_ = State::Closed;
  out.close = true;
}

void Connection::handle_message(const Record &rec, const HandshakeMessage &msg,
                                bool protected_record, std::chrono::seconds session_timeout,
                                Output &out, Repeat &repeat) {
  using namespace handshake_type;
  if (msg.type == kClientHello && !protected_record) {
    // Only the first ClientHello of a datagram is answered.
    if (hello_taken_) {
      return;
    }
    hello_taken_ = true;
    auto hello = parse_client_hello(msg.body);
    if (!hello) {
      fail(alert_level::kFatal, alert_description::kDecodeError, rec.bytes, out);
      return;
    }
    if (state_ != State::Idle && hello->random == client_random_) {
      // A retransmission: the flight again, unless the client already
      // answered it (its keys are in force), when this is a late copy.
      if (!read_->active()) {
        repeat = Repeat::Hello;
      }
      return;
    }
    start_handshake(rec, msg, *hello, session_timeout, out);
    return;
  }
  if (msg.type == kClientKeyExchange && !protected_record &&
      state_ == State::AwaitKeyExchange) {
    messages_.insert(messages_.end(), msg.raw.begin(), msg.raw.end());
    client_key_exchange(rec, msg.body, out);
    return;
  }
  if (msg.type == kFinished && protected_record) {
    if (state_ == State::AwaitFinished || state_ == State::ResumedAwaitFinished) {
      client_finished(rec, msg, out);
      return;
    }
    if (state_ == State::Established) {
      fail(alert_level::kWarning, alert_description::kDuplicateFinishedReceived, rec.bytes, out);
      return;
    }
  }
  fail(alert_level::kFatal, alert_description::kUnexpectedMessage, rec.bytes, out);
}

void Connection::start_handshake(const Record &rec, const HandshakeMessage &msg,
                                 const ClientHello &hello, std::chrono::seconds session_timeout,
                                 Output &out) {
  reset_handshake();
  handshake_started = now_ticks();
  client_random_ = hello.random;
  client_version_ = hello.version;
  client_plain_high_ = rec.has_sequence ? int32_t(rec.sequence) : 0;
  state_ = State::AwaitKeyExchange;  // until the flight is made
  if (hello.version < kWtlsVersion) {
    fail(alert_level::kFatal, alert_description::kProtocolVersion, rec.bytes, out);
    return;
  }
  bool null_compression = false;
  for (uint8_t c : hello.compressions) {
    null_compression |= c == 0;
  }
  if (!null_compression) {
    fail(alert_level::kFatal, alert_description::kHandshakeFailure, rec.bytes, out);
    return;
  }
  messages_.assign(msg.raw.begin(), msg.raw.end());
  if (!hello.session_id.empty() && support_.sessions.enabled()) {
    auto session = support_.sessions.load(hello.session_id, session_timeout);
    if (session && abbreviated_handshake(hello, *session, out)) {
      return;
    }
  }
  if (!full_handshake(rec, hello, out)) {
    return;
  }
}

bool Connection::abbreviated_handshake(const ClientHello &hello, const CWTLS_Session &session,
                                       Output &out) {
  // Resume only what this server would still agree to and the client offers.
  bool server_allows = false;
  for (const auto &s : support_.cipher_suites) {
    server_allows |= s.bulk_cipher == session.bulk_cipher && s.mac == session.mac;
  }
  bool client_offers = false;
  for (const auto &[bulk, mac] : hello.cipher_suites) {
    client_offers |= bulk == session.bulk_cipher && mac == session.mac;
  }
  size_t key_index = 0;
  for (size_t i = 0; i < hello.key_exchanges.size() && key_index == 0; ++i) {
    if (hello.key_exchanges[i].suite == session.key_exchange) {
      key_index = i + 1;
    }
  }
  if (!server_allows || !client_offers || key_index == 0 || key_index > 255 ||
      session.master_secret.size() != kMasterSecretBytes || session.key_exchange == 0) {
    return false;
  }
  ServerHello sh;
  const uint32_t t = uint32_t(std::time(nullptr));
  sh.random = {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
  if (!random_bytes(sh.random.data() + 4, sh.random.size() - 4)) {
    return false;
  }
  sh.session_id = session.id;
  sh.client_key_id = uint8_t(key_index);
  sh.bulk_cipher = session.bulk_cipher;
  sh.mac = session.mac;
  sh.key_refresh = session.parameter2;

  spec_.bulk_cipher = session.bulk_cipher;
  spec_.mac = session.mac;
  spec_.key_refresh = session.parameter2;
  spec_.master_secret = session.master_secret;
  spec_.client_random = client_random_;
  spec_.server_random = sh.random;
  key_exchange_ = session.key_exchange;
  key_exchange_index_ = session.key_exchange_parameter_index;
  session_id_ = session.id;

  std::vector<uint8_t> hello_msg;
  append_handshake(hello_msg, handshake_type::kServerHello, server_hello_body(sh));
  messages_.insert(messages_.end(), hello_msg.begin(), hello_msg.end());
  std::vector<uint8_t> flight;
  static constexpr uint8_t kCcs[] = {1};
  if (!seal_into(flight, content::kHandshake, hello_msg) ||
      !seal_into(flight, content::kChangeCipherSpec, kCcs) ||
      write_->activate(spec_, Direction::Server) != CWTLS_OK) {
    return false;
  }
  const SecretBytes verify =
      finished_value(hash(), spec_.master_secret.span(), Direction::Server, messages_);
  std::vector<uint8_t> fin;
  append_handshake(fin, handshake_type::kFinished, verify.span());
  messages_.insert(messages_.end(), fin.begin(), fin.end());
  if (verify.size() != kFinishedBytes || !seal_into(flight, content::kHandshake, fin)) {
    return false;
  }
  hello_flight_ = flight;
  last_flight_ = flight;
  flight_sent_ = now_ticks();
  out.datagrams.push_back(std::move(flight));
  resumed_ = true;
  state_ = State::ResumedAwaitChangeCipherSpec;
  return true;
}

bool Connection::full_handshake(const Record &rec, const ClientHello &hello, Output &out) {
  // The cipher suite: the server's first pair that the client offers.
  const CWTLS_CipherSuite *suite = nullptr;
  for (const auto &s : support_.cipher_suites) {
    for (const auto &[bulk, mac] : hello.cipher_suites) {
      if (s.bulk_cipher == bulk && s.mac == mac) {
        suite = &s;
        break;
      }
    }
    if (suite != nullptr) {
      break;
    }
  }
  // The key exchange: likewise, among the suites this server can run now.
  auto identity = support_.pouch != nullptr ? support_.pouch->first() : nullptr;
  size_t chosen = 0;  // 1-based index into the client's list
  bool unknown_index = false;
  for (uint8_t kx : support_.key_exchange_suites) {
    if (is_rsa_family(kx)) {
      if (!identity || (rsa_limit(kx) != 0 && identity->modulus_bits > rsa_limit(kx))) {
        continue;
      }
    } else if (support_.tmp_keys == nullptr) {
      continue;
    }
    for (size_t i = 0; i < hello.key_exchanges.size() && chosen == 0; ++i) {
      if (hello.key_exchanges[i].suite != kx) {
        continue;
      }
      if (known_parameter_index(hello.key_exchanges[i].parameter_index)) {
        chosen = i + 1;
      } else {
        unknown_index = true;
      }
    }
    if (chosen != 0) {
      break;
    }
  }
  if (suite == nullptr || chosen == 0 || chosen > 255) {
    fail(alert_level::kFatal,
         suite != nullptr && unknown_index ? alert_description::kUnknownParameterIndex
                                           : alert_description::kHandshakeFailure,
         rec.bytes, out);
    return false;
  }
  key_exchange_ = hello.key_exchanges[chosen - 1].suite;
  key_exchange_index_ = hello.key_exchanges[chosen - 1].parameter_index;
  spec_.bulk_cipher = suite->bulk_cipher;
  spec_.mac = suite->mac;
  spec_.key_refresh = support_.key_refresh;
  spec_.client_random = client_random_;

  // The server's key material for the exchange.
  std::vector<uint8_t> key_exchange_body;
  if (is_rsa_family(key_exchange_)) {
    identity_ = identity;
    rsa_key_ = identity->key;
  } else if (is_rsa_anon(key_exchange_)) {
    rsa_key_ = tmp_rsa_key(*support_.tmp_keys, tmp_bits(key_exchange_));
    std::vector<uint8_t> e, n;
    if (!rsa_key_ || !rsa_public_parts(rsa_key_.get(), e, n)) {
      fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
      return false;
    }
    key_exchange_body = rsa_key_exchange_body(e, n);
  } else {
    dh_key_ = tmp_dh_key(*support_.tmp_keys, tmp_bits(key_exchange_));
    if (!dh_key_) {
      fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
      return false;
    }
    key_exchange_body =
        dh_key_exchange_body(bn_bytes(dh_key_->p.get()), bn_bytes(dh_key_->g.get()),
                             bn_bytes(dh_key_->y.get()));
  }

  ServerHello sh;
  const uint32_t t = uint32_t(std::time(nullptr));
  sh.random = {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
  if (!random_bytes(sh.random.data() + 4, sh.random.size() - 4)) {
    fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
    return false;
  }
  spec_.server_random = sh.random;
  session_id_ = support_.sessions.new_id();
  sh.session_id = session_id_;
  sh.client_key_id = uint8_t(chosen);
  sh.bulk_cipher = spec_.bulk_cipher;
  sh.mac = spec_.mac;
  sh.key_refresh = spec_.key_refresh;

  std::vector<std::vector<uint8_t>> bodies;
  std::vector<uint8_t> types;
  types.push_back(handshake_type::kServerHello);
  bodies.push_back(server_hello_body(sh));
  if (identity_) {
    types.push_back(handshake_type::kCertificate);
    bodies.push_back(certificate_body(identity_->certificate_der));
  } else {
    types.push_back(handshake_type::kServerKeyExchange);
    bodies.push_back(std::move(key_exchange_body));
  }
  types.push_back(handshake_type::kServerHelloDone);
  bodies.emplace_back();
  std::vector<uint8_t> flight;
  for (size_t i = 0; i < types.size(); ++i) {
    std::vector<uint8_t> msg;
    append_handshake(msg, types[i], bodies[i]);
    messages_.insert(messages_.end(), msg.begin(), msg.end());
    if (!seal_into(flight, content::kHandshake, msg)) {
      fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
      return false;
    }
  }
  hello_flight_ = flight;
  last_flight_ = flight;
  flight_sent_ = now_ticks();
  out.datagrams.push_back(std::move(flight));
  state_ = State::AwaitKeyExchange;
  return true;
}

void Connection::client_key_exchange(const Record &rec, std::span<const uint8_t> body,
                                     Output &out) {
  SecretBytes pre_master;
  if (rsa_key_) {
    pre_master = rsa_pre_master(rsa_key_.get(), body, client_version_);
  } else if (dh_key_) {
    auto z = dh_pre_master(*dh_key_, body);
    if (!z) {
      const bool malformed = !read_vector16(body).has_value();
      fail(alert_level::kFatal, malformed ? alert_description::kDecodeError : kIllegalParameter,
           rec.bytes, out);
      return;
    }
    pre_master = std::move(*z);
  }
  if (pre_master.empty()) {
    fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
    return;
  }
  spec_.master_secret = master_secret(hash(), pre_master.span(), spec_.client_random,
                                      spec_.server_random);
  // The temporary key is no longer needed by this handshake.
  rsa_key_.reset();
  dh_key_.reset();
  if (spec_.master_secret.size() != kMasterSecretBytes) {
    fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
    return;
  }
  state_ = State::AwaitChangeCipherSpec;
}

void Connection::client_finished(const Record &rec, const HandshakeMessage &msg, Output &out) {
  const SecretBytes expected =
      finished_value(hash(), spec_.master_secret.span(), Direction::Client, messages_);
  if (expected.size() != kFinishedBytes || msg.body.size() != kFinishedBytes ||
      CRYPTO_memcmp(expected.data(), msg.body.data(), kFinishedBytes) != 0) {
    fail(alert_level::kFatal, alert_description::kDecryptError, rec.bytes, out);
    return;
  }
  messages_.insert(messages_.end(), msg.raw.begin(), msg.raw.end());
  if (state_ == State::AwaitFinished) {
    std::vector<uint8_t> flight;
    static constexpr uint8_t kCcs[] = {1};
    if (!seal_into(flight, content::kChangeCipherSpec, kCcs) ||
        write_->activate(spec_, Direction::Server) != CWTLS_OK) {
      fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
      return;
    }
    const SecretBytes verify =
        finished_value(hash(), spec_.master_secret.span(), Direction::Server, messages_);
    std::vector<uint8_t> fin;
    append_handshake(fin, handshake_type::kFinished, verify.span());
    if (verify.size() != kFinishedBytes || !seal_into(flight, content::kHandshake, fin)) {
      fail(alert_level::kFatal, alert_description::kInternalError, rec.bytes, out);
      return;
    }
    last_flight_ = flight;
    flight_sent_ = now_ticks();
    out.datagrams.push_back(std::move(flight));
    if (!session_id_.empty()) {
      CWTLS_Session session;
      session.id = session_id_;
      session.master_secret = spec_.master_secret;
      session.parameter1 = kSequenceExplicit;
      session.parameter2 = spec_.key_refresh;
      session.bulk_cipher = spec_.bulk_cipher;
      session.mac = spec_.mac;
      session.key_exchange = key_exchange_;
      session.key_exchange_parameter_index = key_exchange_index_;
      if (identity_) {
        session.certificates.push_back(identity_->certificate);
      }
      support_.sessions.store(session);
    }
  }
  state_ = State::Established;
  out.established = true;
  out.flight_bytes = hello_flight_.size();
  messages_.clear();
  messages_.shrink_to_fit();
  hello_flight_.clear();
  hello_flight_.shrink_to_fit();
}

int Connection::send_data(std::span<const uint8_t> data, Output &out) {
  if (state_ != State::Established) {
    return CWTLS_ERR_CONNECTION_NOT_OPEN;
  }
  std::vector<uint8_t> datagram;
  const int rc = write_->seal(content::kApplicationData, data, datagram);
  if (rc == CWTLS_ERR_SEQUENCE_EXHAUSTED) {
    // The last number carries the closing alert; the client starts anew.
    const auto body = alert_body(alert_level::kWarning,
                                 alert_description::kConnectionCloseNotify, {});
    if (seal_into(datagram, content::kAlert, body)) {
      out.datagrams.push_back(std::move(datagram));
    }
    state_ = State::Closed;
    out.close = true;
    return rc;
  }
  if (rc != CWTLS_OK) {
    return rc;
  }
  out.datagrams.push_back(std::move(datagram));
  return CWTLS_OK;
}

}  // namespace cwtls
