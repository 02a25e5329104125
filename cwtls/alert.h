// WTLS alerts: levels, descriptions, the 4-byte checksum over the bytes that
// caused an alert, and the alert body (level, description, checksum).
// Stateless; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cwtls {

namespace alert_level {
constexpr uint8_t kWarning = 1;
constexpr uint8_t kCritical = 2;
constexpr uint8_t kFatal = 3;
}  // namespace alert_level

namespace alert_description {
constexpr uint8_t kConnectionCloseNotify = 0;
constexpr uint8_t kSessionCloseNotify = 1;
constexpr uint8_t kNoConnection = 5;
constexpr uint8_t kUnexpectedMessage = 10;
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kDecodeError = 50;
constexpr uint8_t kDecryptError = 51;
constexpr uint8_t kUnknownParameterIndex = 56;
constexpr uint8_t kDuplicateFinishedReceived = 57;
constexpr uint8_t kProtocolVersion = 70;
constexpr uint8_t kInternalError = 80;
}  // namespace alert_description

constexpr size_t kAlertBytes = 6;

// Byte k (0..3) is the XOR of the bytes of data at k, k+4, k+8, ... (data
// read as if padded with zero bytes to a multiple of 4).
std::array<uint8_t, 4> alert_checksum(std::span<const uint8_t> data);

// level, description, then the checksum of the offending bytes.
std::array<uint8_t, kAlertBytes> alert_body(uint8_t level, uint8_t description,
                                            std::span<const uint8_t> offending);

struct Alert {
  uint8_t level;
  uint8_t description;
  std::array<uint8_t, 4> checksum;
};

// The alert of a record payload; none unless exactly six bytes with a known
// level.
std::optional<Alert> parse_alert(std::span<const uint8_t> payload);

// The name of an alert description ("no_connection"), or "unknown".
const char *alert_description_name(uint8_t description);

// The 11-byte record sent for a datagram that belongs to no connection:
// header with both fields, sequence number 0xFFFF, length 6, critical
// no_connection, the checksum of the datagram.
std::vector<uint8_t> no_connection_alert(std::span<const uint8_t> datagram);

}  // namespace cwtls
