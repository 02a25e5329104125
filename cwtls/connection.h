// One WTLS connection of the server: its handshake state machine (full
// handshakes for the RSA, RSA_anon and DH_anon families, the abbreviated
// handshake of a cached session), its record states, alerts and application
// data. A connection is driven under its own mutex by the manager; what the
// driving produces (datagrams to send, data to deliver, whether the
// connection ends) is collected in an Output and acted upon by the manager
// after the lock is released, so callbacks never run under a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "cwtls/cwtls.h"
#include "cwtls/handshake_messages.h"
#include "cwtls/record_layer.h"
#include "cwtls/server_objects.h"

namespace cwtls {

struct Output {
  std::vector<std::vector<uint8_t>> datagrams;   // to the peer, in order
  std::vector<std::vector<uint8_t>> deliveries;  // decrypted application data
  bool established = false;  // the handshake completed in this call
  bool close = false;        // the connection ends once the output is sent
  bool accepted = false;     // some record was taken (keeps the connection alive)
  // With established: the bytes of the first flight of the handshake that
  // completed (what its address gets back of its send budget).
  size_t flight_bytes = 0;
};

class Connection {
 public:
  // successor: the new handshake that runs beside an established
  // connection of the same address (see on_datagram).
  Connection(CWTLS_ServerSupport &support, CWTLS_ConnectionId id,
             const CWTLS_ConnectionAddress &address, bool successor = false);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  CWTLS_ConnectionId id() const { return id_; }
  const CWTLS_ConnectionAddress &address() const { return address_; }

  // Handles every record of one datagram. Caller holds mu. Once a
  // handshake has completed, a datagram that begins with a plain
  // ClientHello starts a new handshake beside the connection, which keeps
  // working under its keys; the new handshake takes its place only when it
  // completes (or when the client ends the old connection meanwhile), and
  // its failure leaves the connection as it was. Until its client's
  // Finished has verified, a handshake's keys prove nothing: a plain
  // ClientHello with a new random starts it over in any state.
  void on_datagram(std::span<const uint8_t> datagram, std::chrono::seconds session_timeout,
                   Output &out);
  // Seals data as one application_data record. Caller holds mu. CWTLS_OK,
  // CWTLS_ERR_CONNECTION_NOT_OPEN, CWTLS_ERR_RECORD_TOO_LONG,
  // CWTLS_ERR_SEQUENCE_EXHAUSTED (the connection is then closed), CWTLS_ERR_CRYPTO.
  int send_data(std::span<const uint8_t> data, Output &out);

  std::mutex mu;
  // Set under mu when a datagram ended the connection (a fatal alert sent or
  // received), before the manager removes it: a datagram that another thread
  // handles in between is treated as one of no connection, so nothing passes
  // after the end.
  bool closing = false;
  // Read without mu by the manager's bookkeeping.
  std::atomic<bool> dead{false};       // removed from the manager
  std::atomic<bool> half_open{true};   // a handshake is under way
  std::atomic<int64_t> last_activity;  // steady clock ticks
  std::atomic<int64_t> handshake_started;
  std::atomic<uint64_t> half_open_order{0};  // written under the manager's lock
  bool counted_established = false;          // under the manager's lock

 private:
  enum class State : uint8_t {
    Idle,
    AwaitKeyExchange,
    AwaitChangeCipherSpec,
    AwaitFinished,
    ResumedAwaitChangeCipherSpec,
    ResumedAwaitFinished,
    Established,
    Closed,
  };
  enum class Repeat : uint8_t { None, Hello, LastFlight };

  void open_record(const Record &rec, std::vector<uint8_t> &fragment,
                   std::chrono::seconds session_timeout, Output &out, Repeat &repeat);
  void run_successor(std::span<const uint8_t> datagram, std::chrono::seconds session_timeout,
                     Output &out);
  void adopt(Connection &next);
  bool repeats_own_hello(const Record &rec) const;
  void handle_record(const Record &rec, std::vector<uint8_t> &fragment, bool protected_record,
                     std::chrono::seconds session_timeout, Output &out, Repeat &repeat);
  void handle_alert(const Record &rec, std::span<const uint8_t> body, bool protected_record,
                    Output &out);
  void handle_message(const Record &rec, const HandshakeMessage &msg, bool protected_record,
                      std::chrono::seconds session_timeout, Output &out, Repeat &repeat);
  void start_handshake(const Record &rec, const HandshakeMessage &msg, const ClientHello &hello,
                       std::chrono::seconds session_timeout, Output &out);
  bool full_handshake(const Record &rec, const ClientHello &hello, Output &out);
  bool abbreviated_handshake(const ClientHello &hello, const CWTLS_Session &session, Output &out);
  void client_key_exchange(const Record &rec, std::span<const uint8_t> body, Output &out);
  void client_finished(const Record &rec, const HandshakeMessage &msg, Output &out);
  void fail(uint8_t level, uint8_t description, std::span<const uint8_t> offending, Output &out);
  bool seal_into(std::vector<uint8_t> &datagram, uint8_t type, std::span<const uint8_t> payload);
  void reset_handshake();
  Hash hash() const;

  CWTLS_ServerSupport &support_;
  const CWTLS_ConnectionId id_;
  const CWTLS_ConnectionAddress address_;
  State state_ = State::Idle;
  std::unique_ptr<WriteState> write_;
  std::unique_ptr<ReadState> read_;

  // The handshake under way (or just completed).
  Random client_random_{};
  uint8_t client_version_ = 0;
  std::vector<uint8_t> messages_;  // handshake messages hashed by Finished
  int32_t client_plain_high_ = -1;  // highest plain record number taken
  CipherSpec spec_;
  uint8_t key_exchange_ = 0;
  uint8_t key_exchange_index_ = 0;
  std::shared_ptr<const CWTLS_Identity> identity_;
  SharedPkey rsa_key_;                 // key that decrypts the pre-master
  std::shared_ptr<const DhKey> dh_key_;
  std::vector<uint8_t> session_id_;
  std::vector<uint8_t> hello_flight_;  // answer to the ClientHello
  std::vector<uint8_t> last_flight_;   // the server's latest flight
  // Resends of a flight in this handshake, and when a flight last went out.
  uint8_t resends_ = 0;
  int64_t flight_sent_ = 0;
  bool hello_taken_ = false;  // a ClientHello of the current datagram was handled
  bool resumed_ = false;               // the handshake is an abbreviated one
  // Protected records that reached an abbreviated handshake before the
  // client's last flight (datagrams overtake each other, and the workers
  // take them side by side): read once that flight completes the handshake.
  std::vector<std::vector<uint8_t>> early_records_;
  size_t early_bytes_ = 0;

  const bool successor_;
  std::unique_ptr<Connection> next_;  // a new handshake from this address
};

}  // namespace cwtls
