// Sealing and opening WTLS records. A protected record carries
//   E_cbc(key, IV xor (seq||seq||seq||seq), fragment || MAC || pad[p] || p)
// with MAC = HMAC(mac_secret, seq || header byte || fragment length ||
// fragment) cut to the MAC size. On receipt the padding and the MAC are
// checked together without branching on either, and a record failing any
// check is dropped without an alert, so failures cannot be told apart.
#include "cwtls/record_layer.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "cwtls/bulk_cipher.h"
#include "cwtls/errors.h"
#include "cwtls/hmac.h"

namespace cwtls {

// Holds the MAC and cipher state of one refresh epoch, identified by the epoch's first sequence
// number. mac() and crypt() are the two operations that sealing and opening call on it.
class EpochKeys {
 public:
  EpochKeys(const BulkCipherInfo &bulk, const MacInfo &mac, const KeyBlock &kb, bool encrypt,
            uint16_t start)
      : start_(start),
        mac_info_(mac),
        hmac_(mac.hash, kb.mac_secret.span()),
        cipher_(bulk, kb.key.span(), encrypt),
        iv_(kb.iv) {}
  ~EpochKeys() { OPENSSL_cleanse(iv_.data(), iv_.size()); }

  bool valid() const { return hmac_.valid() && cipher_.valid(); }
  uint16_t start() const { return start_; }
  size_t mac_bytes() const { return mac_info_.mac_bytes; }

  // The truncated MAC of a record into out (mac_bytes()).
  bool mac(uint16_t seq, uint8_t header, std::span<const uint8_t> fragment, uint8_t *out) {
    // The MAC input starts with the sequence number, the header byte and the fragment length. The
    // numbers are big-endian, and the length is cut to 16 bits.
    const uint8_t prefix[5] = {uint8_t(seq >> 8), uint8_t(seq), header,
                               uint8_t(fragment.size() >> 8), uint8_t(fragment.size())};
    // The full HMAC goes into a local buffer. Only mac_bytes() of it are copied out, and then the
    // whole buffer is wiped.
    uint8_t full[kMaxMacBytes];
    if (!hmac_.compute({std::span<const uint8_t>(prefix), fragment}, full)) {
      return false;
    }
    std::memcpy(out, full, mac_bytes());
    OPENSSL_cleanse(full, sizeof full);
    return true;
  }

  bool crypt(uint16_t seq, std::span<uint8_t> data) {
    // Builds the per-record IV by xoring the sequence number over the epoch IV, with the high byte
    // at even positions. For seq 0x0102 the IV bytes are xored with 01 02 01 02 and so on.
    std::array<uint8_t, kCipherBlockBytes> record_iv = iv_;
    for (size_t i = 0; i < record_iv.size(); ++i) {
      record_iv[i] ^= uint8_t(i % 2 == 0 ? seq >> 8 : seq);
    }
    return cipher_.run(data, record_iv);
  }

 private:
  uint16_t start_;
  // This is a reference, so the MacInfo must outlive the object. make_epoch passes the one found
  // by mac_by_id.
  const MacInfo &mac_info_;
  Hmac hmac_;
  BulkCipher cipher_;
  std::array<uint8_t, kCipherBlockBytes> iv_;
};

namespace {

struct Suite {
  const BulkCipherInfo *bulk;
  const MacInfo *mac;
};

// Either pointer is null for an unknown id. check_spec rejects such a spec before make_epoch
// dereferences the pointers.
Suite suite_of(const CipherSpec &spec) {
  return {bulk_cipher_by_id(spec.bulk_cipher), mac_by_id(spec.mac)};
}

// Returns nullptr when key derivation fails or when the resulting Hmac or cipher reports itself
// invalid.
std::unique_ptr<EpochKeys> make_epoch(const CipherSpec &spec, Direction dir, uint16_t start,
                                      bool encrypt) {
  const Suite s = suite_of(spec);
  KeyBlock kb;
  if (!derive_key_block(*s.bulk, *s.mac, spec.master_secret.span(), dir, start, spec.client_random,
                        spec.server_random, kb)) {
    return nullptr;
  }
  auto keys = std::make_unique<EpochKeys>(*s.bulk, *s.mac, kb, encrypt, start);
  // The IV copy left in the local kb is wiped before kb goes out of scope.
  OPENSSL_cleanse(kb.iv.data(), kb.iv.size());
  return keys->valid() ? std::move(keys) : nullptr;
}

int check_spec(const CipherSpec &spec) {
  const Suite s = suite_of(spec);
  if (s.bulk == nullptr || s.mac == nullptr || spec.master_secret.size() != kMasterSecretBytes) {
    return CWTLS_ERR_UNSUPPORTED_CIPHER;
  }
  return CWTLS_OK;
}

// All-ones when a < b, else zero, without a branch (a, b below 2^31).
uint32_t ct_less(uint32_t a, uint32_t b) { return uint32_t(0) - ((a - b) >> 31); }

// Returns all-ones only for a = 0, without a branch. For a = 0, ~a & (a - 1) has its top bit set.
// For a = 0x80000000 it gives 0x7FFFFFFF, whose top bit is clear.
uint32_t ct_is_zero(uint32_t a) { return uint32_t(0) - ((~a & (a - 1)) >> 31); }

}  // namespace

WriteState::WriteState() = default;
WriteState::~WriteState() = default;

int WriteState::activate(const CipherSpec &spec, Direction dir) {
  const int rc = check_spec(spec);
  if (rc != CWTLS_OK) {
    return rc;
  }
  // The spec is copied, so the caller's CipherSpec may go away. Keys of the old spec are dropped
  // and numbering restarts at 0.
  spec_ = std::make_unique<CipherSpec>(spec);
  dir_ = dir;
  epoch_.reset();
  next_ = 0;
  return CWTLS_OK;
}

int WriteState::seal(uint8_t type, std::span<const uint8_t> fragment, std::vector<uint8_t> &out) {
  // Number 65535 is left for an alert. Once next_ reaches kSequenceSpace, nothing more can be
  // sealed.
  if (next_ >= kSequenceSpace || (next_ == kSequenceSpace - 1 && type != content::kAlert)) {
    return CWTLS_ERR_SEQUENCE_EXHAUSTED;
  }
  const uint16_t seq = uint16_t(next_);
  if (spec_ == nullptr) {
    if (fragment.size() > kMaxRecordPayload) {
      return CWTLS_ERR_RECORD_TOO_LONG;
    }
    append_record_header(out, type, false, seq, uint16_t(fragment.size()));
    out.insert(out.end(), fragment.begin(), fragment.end());
    ++next_;
    return CWTLS_OK;
  }
  // Keys are derived again only when the epoch's first number changes from that of the cached
  // epoch.
  const uint16_t epoch = refresh_epoch(seq, spec_->key_refresh);
  if (epoch_ == nullptr || epoch_->start() != epoch) {
    epoch_ = make_epoch(*spec_, dir_, epoch, true);
    if (epoch_ == nullptr) {
      return CWTLS_ERR_CRYPTO;
    }
  }
  const size_t mac_bytes = epoch_->mac_bytes();
  // Fragment, MAC and pad-length byte are padded to a whole number of blocks. With 8-byte blocks,
  // a 10-byte fragment and a 20-byte MAC give unpadded = 31, pad = 1 and total = 32.
  const size_t unpadded = fragment.size() + mac_bytes + 1;
  const size_t pad = (kCipherBlockBytes - unpadded % kCipherBlockBytes) % kCipherBlockBytes;
  const size_t total = unpadded + pad;
  // Checked before anything is appended, so out is left untouched on this failure.
  if (fragment.size() > kMaxRecordPayload || total > kMaxRecordPayload) {
    return CWTLS_ERR_RECORD_TOO_LONG;
  }
  const size_t start = out.size();
  append_record_header(out, type, true, seq, uint16_t(total));
  const uint8_t header = out[start];
  const size_t body = out.size();
  out.insert(out.end(), fragment.begin(), fragment.end());
  // Fills the MAC space, the padding and the final byte with the pad value. The MAC is written
  // over its part next, and the final byte is the pad length.
  out.resize(body + total, uint8_t(pad));
  if (!epoch_->mac(seq, header, fragment, out.data() + body + fragment.size()) ||
      !epoch_->crypt(seq, std::span<uint8_t>(out.data() + body, total))) {
    OPENSSL_cleanse(out.data() + body, total);
    out.resize(start);
    return CWTLS_ERR_CRYPTO;
  }
  // The number is consumed only after success, so a failed seal leaves next_ unchanged.
  ++next_;
  return CWTLS_OK;
}

ReadState::ReadState(size_t duplicate_list_length) : list_length_(duplicate_list_length) {}
ReadState::~ReadState() = default;

int ReadState::activate(const CipherSpec &spec, Direction dir) {
  const int rc = check_spec(spec);
  if (rc != CWTLS_OK) {
    return rc;
  }
  spec_ = std::make_unique<CipherSpec>(spec);
  dir_ = dir;
  epochs_[0].reset();
  epochs_[1].reset();
  highest_ = -1;
  window_.assign(list_length_, false);
  return CWTLS_OK;
}

// Slot 0 holds the most recently used epoch and slot 1 the one before it. Records on both sides of
// a refresh therefore open without deriving keys again; a third epoch evicts the older slot.
EpochKeys *ReadState::keys_for(uint16_t epoch) {
  for (int i = 0; i < 2; ++i) {
    if (epochs_[i] != nullptr && epochs_[i]->start() == epoch) {
      if (i == 1) {
        std::swap(epochs_[0], epochs_[1]);
      }
      return epochs_[0].get();
    }
  }
  auto keys = make_epoch(*spec_, dir_, epoch, false);
  if (keys == nullptr) {
    return nullptr;
  }
  epochs_[1] = std::move(epochs_[0]);
  epochs_[0] = std::move(keys);
  return epochs_[0].get();
}

bool ReadState::too_old(uint16_t seq) const {
  // With length 32 and highest_ 100, seq 68 is too old and seq 69 is still in the window. With a
  // zero length, no number is ever too old.
  return list_length_ != 0 && int32_t(seq) <= highest_ &&
         size_t(highest_ - int32_t(seq)) >= list_length_;
}

bool ReadState::seen(uint16_t seq) const {
  return list_length_ != 0 && int32_t(seq) <= highest_ && !too_old(seq) &&
         window_[seq % list_length_];
}

void ReadState::remember(uint16_t seq) {
  if (list_length_ == 0) {
    return;
  }
  if (int32_t(seq) > highest_) {
    // The window moves up: the numbers it leaves behind free their slots.
    const int32_t cleared = std::min<int32_t>(int32_t(seq) - highest_, int32_t(list_length_));
    for (int32_t n = int32_t(seq) - cleared + 1; n <= int32_t(seq); ++n) {
      window_[size_t(n) % list_length_] = false;
    }
    highest_ = seq;
  }
  window_[seq % list_length_] = true;
}

OpenResult ReadState::open(const Record &record, std::vector<uint8_t> &plaintext) {
  plaintext.clear();
  OpenResult result{OpenStatus::Dropped, record.type};
  if (!record.ciphered) {
    // Once a spec is active, plaintext application data is dropped. Other plain records are passed
    // up for the handshake to judge.
    if (spec_ != nullptr && record.type == content::kApplicationData) {
      return result;
    }
    plaintext.assign(record.payload.begin(), record.payload.end());
    result.status = OpenStatus::Plain;
    return result;
  }
  if (spec_ == nullptr || !record.has_sequence || too_old(record.sequence)) {
    return result;
  }
  const size_t len = record.payload.size();
  const size_t mac_bytes = mac_by_id(spec_->mac)->mac_bytes;
  // The shortest acceptable body is a whole number of blocks holding at least the MAC and the
  // pad-length byte.
  if (len == 0 || len % kCipherBlockBytes != 0 || len < mac_bytes + 1) {
    return result;
  }
  EpochKeys *keys = keys_for(refresh_epoch(record.sequence, spec_->key_refresh));
  if (keys == nullptr) {
    return result;
  }
  // Decryption works on a copy, because the payload span points into the const datagram.
  std::vector<uint8_t> buf(record.payload.begin(), record.payload.end());
  if (!keys->crypt(record.sequence, buf)) {
    OPENSSL_cleanse(buf.data(), buf.size());
    return result;
  }
  // Padding: p bytes of value p, then p. Its validity and the fragment
  // length come out of masks, so the work done does not depend on p.
  const uint32_t n = uint32_t(len);
  const uint32_t p = buf[n - 1];
  // room cannot underflow, since len >= mac_bytes + 1 was checked above.
  const uint32_t room = n - uint32_t(mac_bytes) - 1;  // the most p may be
  uint32_t good = ~ct_less(room, p);                   // p <= room
  // Up to 255 bytes before the last are scanned whatever p is, so the loop length depends only on
  // n. in_pad masks out bytes outside the padding.
  const uint32_t scan = std::min<uint32_t>(n - 1, 255);
  for (uint32_t i = 1; i <= scan; ++i) {
    const uint32_t in_pad = ct_less(i - 1, p);  // byte n-1-i belongs to the padding
    good &= ~(in_pad & ~ct_is_zero(uint32_t(buf[n - 1 - i]) ^ p));
  }
  // Uses room - p when the padding is good, else room. A MAC is still computed on bad padding.
  // Example: n 32, MAC 20, p 1 gives room 11 and frag_len 10.
  const uint32_t frag_len = (good & (room - p)) | (~good & room);
  uint8_t expected[kMaxMacBytes];
  bool ok = keys->mac(record.sequence, record.header,
                      std::span<const uint8_t>(buf.data(), frag_len), expected);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  const int mac_diff = CRYPTO_memcmp(expected, buf.data() + frag_len, mac_bytes);
  OPENSSL_cleanse(expected, sizeof expected);
  // Padding and MAC results join in one decision, so both failures end in the same drop.
  ok = ok && ((good & ct_is_zero(uint32_t(mac_diff != 0))) != 0);
  if (!ok) {
    OPENSSL_cleanse(buf.data(), buf.size());
    return result;
  }
  // Duplicates are checked only after authentication, so a record that fails the checks never
  // marks a number as seen.
  if (seen(record.sequence)) {
    OPENSSL_cleanse(buf.data(), buf.size());
    result.status = OpenStatus::Duplicate;
    return result;
  }
  remember(record.sequence);
  buf.resize(frag_len);
  plaintext = std::move(buf);
  result.status = OpenStatus::Opened;
  return result;
}

}  // namespace cwtls
