// Handshake message framing, ClientHello parsing and the server's message
// bodies (see handshake_messages.h).
#include "cwtls/handshake_messages.h"

#include <algorithm>

namespace cwtls {

namespace {

// Reads big-endian fields from a span; any read past the end sets failed
// and yields zeros or an empty span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool failed() const { return failed_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::span<const uint8_t> take(size_t n) {
    // Written as a subtraction because pos_ never passes the size, so it cannot wrap as pos_ + n
    // could. Once failed_ is set it stays set, and every later take returns an empty span even
    // when it would fit.
    if (failed_ || data_.size() - pos_ < n) {
      failed_ = true;
      return {};
    }
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  uint8_t u8() {
    auto s = take(1);
    return s.empty() ? 0 : s[0];
  }
  uint16_t u16() {
    auto s = take(2);
    return s.empty() ? 0 : uint16_t(s[0] << 8 | s[1]);
  }
  // The length byte is read first; if that read already failed, take(0) still returns empty
  // because failed_ is sticky.
  std::span<const uint8_t> vec8() { return take(u8()); }
  std::span<const uint8_t> vec16() { return take(u16()); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

void put16(std::vector<uint8_t> &out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void put_vec16(std::vector<uint8_t> &out, std::span<const uint8_t> v) {
  put16(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

// Steps over one Identifier by its type byte: 0 has no body, 1 has a 2-byte character set and an
// 8-bit-length name, 2 and 255 have an 8-bit-length vector, and 254 has a fixed 20 bytes. Any
// other type byte makes the whole list, and so the ClientHello, malformed.
bool skip_identifier(Reader &r) {
  switch (r.u8()) {
    case 0:
      return !r.failed();
    case 1:  // character set, then the name
      r.take(2);
      r.vec8();
      return !r.failed();
    case 2:
    case 255:
      r.vec8();
      return !r.failed();
    case 254:
      r.take(20);
      return !r.failed();
    default:
      return false;
  }
}

bool read_key_ids(std::span<const uint8_t> list, std::vector<KeyExchangeOffer> *out) {
  Reader r(list);
  while (!r.at_end()) {
    KeyExchangeOffer offer;
    offer.suite = r.u8();
    offer.parameter_index = r.u8();
    // An explicit parameter index is followed by a 16-bit-length parameter block, which is skipped
    // and not kept in the offer.
    if (offer.parameter_index == kExplicitParameters) {
      r.vec16();
    }
    if (r.failed() || !skip_identifier(r)) {
      return false;
    }
    // With out null the list is only checked for well-formedness; the trusted-key list is parsed
    // this way and then discarded.
    if (out != nullptr) {
      out->push_back(offer);
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<HandshakeMessage>> split_handshake(std::span<const uint8_t> payload) {
  std::vector<HandshakeMessage> out;
  Reader r(payload);
  size_t pos = 0;
  while (!r.at_end()) {
    HandshakeMessage m;
    m.type = r.u8();
    m.body = r.vec16();
    if (r.failed()) {
      return std::nullopt;
    }
    // pos tracks where each message starts, and 3 covers the type byte and 2-byte length: a 5-byte
    // body gives an 8-byte raw span and moves pos by 8. An empty payload yields an empty vector,
    // not nullopt.
    m.raw = payload.subspan(pos, 3 + m.body.size());
    pos += m.raw.size();
    out.push_back(m);
  }
  return out;
}

void append_handshake(std::vector<uint8_t> &out, uint8_t type, std::span<const uint8_t> body) {
  out.push_back(type);
  put_vec16(out, body);
}

std::optional<ClientHello> parse_client_hello(std::span<const uint8_t> body) {
  ClientHello h;
  Reader r(body);
  h.version = r.u8();
  auto random = r.take(h.random.size());
  if (!random.empty()) {
    std::copy(random.begin(), random.end(), h.random.begin());
  }
  auto sid = r.vec8();
  h.session_id.assign(sid.begin(), sid.end());
  auto keys = r.vec16();
  auto trusted = r.vec16();
  auto suites = r.vec8();
  auto compressions = r.vec8();
  h.sequence_mode = r.u8();
  h.key_refresh = r.u8();
  // One check after every read is enough because failed() is sticky; a short random leaves
  // h.random zeroed but is caught here. Trailing bytes are rejected too.
  if (r.failed() || !r.at_end() || suites.size() % 2 != 0 ||
      !read_key_ids(keys, &h.key_exchanges) || !read_key_ids(trusted, nullptr)) {
    return std::nullopt;
  }
  for (size_t i = 0; i < suites.size(); i += 2) {
    h.cipher_suites.emplace_back(suites[i], suites[i + 1]);
  }
  h.compressions.assign(compressions.begin(), compressions.end());
  return h;
}

std::vector<uint8_t> server_hello_body(const ServerHello &hello) {
  // The size is the version byte, the random, the session-id length byte, the id, and 6 fixed
  // bytes: key id, bulk cipher, MAC, compression, sequence mode and key refresh.
  std::vector<uint8_t> out(1 + hello.random.size() + 1 + hello.session_id.size() + 6);
  size_t i = 0;
  out[i++] = kWtlsVersion;
  std::copy(hello.random.begin(), hello.random.end(), out.begin() + long(i));
  i += hello.random.size();
  out[i++] = uint8_t(hello.session_id.size());
  std::copy(hello.session_id.begin(), hello.session_id.end(), out.begin() + long(i));
  i += hello.session_id.size();
  out[i++] = hello.client_key_id;
  out[i++] = hello.bulk_cipher;
  out[i++] = hello.mac;
  out[i++] = 0;  // null compression
  // Explicit sequence numbering is written whatever sequence_mode the client sent.
  out[i++] = kSequenceExplicit;
  out[i++] = hello.key_refresh;
  return out;
}

std::vector<uint8_t> certificate_body(std::span<const uint8_t> x509_der) {
  std::vector<uint8_t> out;
  // The outer length counts the type byte, the inner 2-byte length and the DER: a 500-byte
  // certificate gives 503 here and a 505-byte body.
  put16(out, 1 + 2 + x509_der.size());
  out.push_back(2);  // X.509
  put_vec16(out, x509_der);
  return out;
}

std::vector<uint8_t> rsa_key_exchange_body(std::span<const uint8_t> exponent,
                                           std::span<const uint8_t> modulus) {
  std::vector<uint8_t> out;
  // Parameter index 0 is sent with no parameter block after it.
  out.push_back(0);
  put_vec16(out, exponent);
  put_vec16(out, modulus);
  return out;
}

std::vector<uint8_t> dh_key_exchange_body(std::span<const uint8_t> p, std::span<const uint8_t> g,
                                          std::span<const uint8_t> y) {
  std::vector<uint8_t> out;
  out.push_back(kExplicitParameters);
  // The block length covers only p and g with their length prefixes; y follows outside it, the
  // same layout that read_key_ids skips after index 255.
  put16(out, 2 + p.size() + 2 + g.size());
  put_vec16(out, p);
  put_vec16(out, g);
  put_vec16(out, y);
  return out;
}

std::optional<std::span<const uint8_t>> read_vector16(std::span<const uint8_t> body) {
  Reader r(body);
  auto v = r.vec16();
  // Bytes after the vector make the body malformed.
  if (r.failed() || !r.at_end()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace cwtls
