// WTLS handshake messages on the wire: the 3-byte message header, the parse
// of a ClientHello (with its KeyExchangeId and Identifier entries) and the
// bodies of the server's ServerHello, Certificate and ServerKeyExchange.
// Parsing reads through a bounded reader and reports a malformed message as
// nullopt. Stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cwtls/key_derivation.h"

namespace cwtls {

namespace handshake_type {
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kServerKeyExchange = 12;
constexpr uint8_t kServerHelloDone = 14;
constexpr uint8_t kClientKeyExchange = 16;
constexpr uint8_t kFinished = 20;
}  // namespace handshake_type

constexpr uint8_t kExplicitParameters = 255;
constexpr uint8_t kSequenceExplicit = 2;
constexpr uint8_t kWtlsVersion = 1;

// One message of a handshake record: its type, body and the whole message
// (header included) as it went into the record.
struct HandshakeMessage {
  uint8_t type = 0;
  std::span<const uint8_t> body;
  std::span<const uint8_t> raw;
};

// The messages of a handshake record's payload; nullopt when one is cut short.
std::optional<std::vector<HandshakeMessage>> split_handshake(std::span<const uint8_t> payload);

// Appends type, 2-byte length and body.
void append_handshake(std::vector<uint8_t> &out, uint8_t type, std::span<const uint8_t> body);

struct KeyExchangeOffer {
  uint8_t suite = 0;
  uint8_t parameter_index = 0;
};

struct ClientHello {
  uint8_t version = 0;
  Random random{};
  std::vector<uint8_t> session_id;
  std::vector<KeyExchangeOffer> key_exchanges;  // client_key_ids in order
  std::vector<std::pair<uint8_t, uint8_t>> cipher_suites;
  std::vector<uint8_t> compressions;
  uint8_t sequence_mode = 0;
  uint8_t key_refresh = 0;
};

// nullopt for a malformed body (any field cut short, an unknown identifier
// type, an odd cipher-suite length, bytes left over).
std::optional<ClientHello> parse_client_hello(std::span<const uint8_t> body);

struct ServerHello {
  Random random{};
  std::vector<uint8_t> session_id;
  uint8_t client_key_id = 0;
  uint8_t bulk_cipher = 0;
  uint8_t mac = 0;
  uint8_t key_refresh = 0;
};

std::vector<uint8_t> server_hello_body(const ServerHello &hello);

// A Certificate body carrying one X.509 certificate.
std::vector<uint8_t> certificate_body(std::span<const uint8_t> x509_der);

// ServerKeyExchange of the RSA_anon suites: index 0, exponent, modulus.
std::vector<uint8_t> rsa_key_exchange_body(std::span<const uint8_t> exponent,
                                           std::span<const uint8_t> modulus);
// ServerKeyExchange of the DH_anon suites: index 255, the parameter set (p,
// g), then the server's public value.
std::vector<uint8_t> dh_key_exchange_body(std::span<const uint8_t> p, std::span<const uint8_t> g,
                                          std::span<const uint8_t> y);

// A value with a 2-byte length (ClientKeyExchange of DH: Yc); nullopt unless
// it fills body exactly.
std::optional<std::span<const uint8_t>> read_vector16(std::span<const uint8_t> body);

}  // namespace cwtls
