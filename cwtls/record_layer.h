// The record layer's connection state of one direction: WriteState seals
// records (MAC, padding, CBC from the per-record IV, explicit sequence
// number), ReadState opens them (silent drop of anything that fails, the
// duplicate list). Both start as the null state (plaintext records); the
// handshake hands each a CipherSpec at its ChangeCipherSpec. Keys of a
// refresh epoch are derived when the first record of the epoch needs them.
// A state belongs to one connection and is used under that connection's
// lock; its secrets are wiped when it is replaced or destroyed.
//
// Driving it from a handshake: seal ChangeCipherSpec with the write state as
// it is, then activate the write state with the new CipherSpec (the Finished
// that follows is number 0 under the new keys); activate the read state when
// the peer's ChangeCipherSpec is read. A Duplicate result lets the handshake
// see a retransmitted protected flight (and answer it again).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cwtls/cipher_suites.h"
#include "cwtls/key_derivation.h"
#include "cwtls/record_header.h"
#include "cwtls/secret_bytes.h"

namespace cwtls {

// What a connection agreed on: the suite, the refresh exponent and the
// secrets the keys come from.
struct CipherSpec {
  uint8_t bulk_cipher = 0;
  uint8_t mac = 0;
  uint8_t key_refresh = 0;  // keys refreshed every 2^key_refresh records
  SecretBytes master_secret;
  Random client_random{};
  Random server_random{};
};

constexpr size_t kDefaultDuplicateListLength = 32;
constexpr uint32_t kSequenceSpace = 0x10000;

class EpochKeys;

class WriteState {
 public:
  WriteState();
  ~WriteState();
  WriteState(const WriteState &) = delete;
  WriteState &operator=(const WriteState &) = delete;

  // Makes spec current for the writes of side dir; the numbers restart at 0.
  // CWTLS_OK, or CWTLS_ERR_UNSUPPORTED_CIPHER for ids without a usable
  // algorithm (MAC ids 0 and 4 included); the state is then left unchanged.
  int activate(const CipherSpec &spec, Direction dir);

  bool active() const { return spec_ != nullptr; }

  // The number the next record gets (kSequenceSpace once all are used).
  uint32_t next_sequence() const { return next_; }

  // Appends one record of type carrying fragment: plaintext under the null
  // state, sealed under an active one. The last number, 65535, is kept for
  // the closing alert: any other type gets CWTLS_ERR_SEQUENCE_EXHAUSTED
  // there. CWTLS_OK, CWTLS_ERR_RECORD_TOO_LONG, CWTLS_ERR_CRYPTO; nothing is
  // appended on failure.
  int seal(uint8_t type, std::span<const uint8_t> fragment, std::vector<uint8_t> &out);

 private:
  std::unique_ptr<CipherSpec> spec_;
  Direction dir_ = Direction::Server;
  std::unique_ptr<EpochKeys> epoch_;
  uint32_t next_ = 0;
};

enum class OpenStatus : uint8_t {
  Plain,      // an unprotected record: plaintext = its payload
  Opened,     // a protected record that passed every check
  Duplicate,  // passed every check but its number was seen recently
  Dropped,    // failed a check (or cannot be read under this state)
};

struct OpenResult {
  OpenStatus status = OpenStatus::Dropped;
  uint8_t type = 0;
};

class ReadState {
 public:
  explicit ReadState(size_t duplicate_list_length = kDefaultDuplicateListLength);
  ~ReadState();
  ReadState(const ReadState &) = delete;
  ReadState &operator=(const ReadState &) = delete;

  // Makes spec current for reading what side dir writes; the duplicate list
  // restarts empty. Result codes as WriteState::activate.
  int activate(const CipherSpec &spec, Direction dir);

  bool active() const { return spec_ != nullptr; }

  // Opens one record into plaintext (replaced). Under the null state a
  // ciphered record is dropped. Under an active state an unprotected
  // application_data record is dropped, other unprotected records are Plain
  // (the handshake decides on them); a ciphered one must carry its number,
  // a whole number of blocks, valid padding and MAC, all checked together.
  // Replays: the highest number accepted and a window of the configured
  // length below it are remembered; a number in the window seen before is
  // a Duplicate, one older than the window is dropped (it can no longer be
  // told from a replay).
  OpenResult open(const Record &record, std::vector<uint8_t> &plaintext);

 private:
  EpochKeys *keys_for(uint16_t epoch);
  bool too_old(uint16_t seq) const;
  bool seen(uint16_t seq) const;
  void remember(uint16_t seq);

  std::unique_ptr<CipherSpec> spec_;
  Direction dir_ = Direction::Client;
  std::unique_ptr<EpochKeys> epochs_[2];  // the two most recently used epochs
  // The replay window: window_[n % length] tells whether number n was
  // accepted, for n from highest_ - length + 1 to highest_.
  int32_t highest_ = -1;
  std::vector<bool> window_;
  size_t list_length_;
};

}  // namespace cwtls
