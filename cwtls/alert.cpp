// Alert bodies and their checksum.
#include "cwtls/alert.h"

#include "cwtls/record_header.h"

namespace cwtls {

// Each byte of data is XORed into lane i mod 4, so {1,2,3,4,5} gives {1^5,2,3,4} = {4,2,3,4}, and
// empty data gives four zero bytes.
std::array<uint8_t, 4> alert_checksum(std::span<const uint8_t> data) {
  std::array<uint8_t, 4> sum{};
  for (size_t i = 0; i < data.size(); ++i) {
    sum[i % 4] ^= data[i];
  }
  return sum;
}

std::array<uint8_t, kAlertBytes> alert_body(uint8_t level, uint8_t description,
                                            std::span<const uint8_t> offending) {
  const auto sum = alert_checksum(offending);
  return {level, description, sum[0], sum[1], sum[2], sum[3]};
}

// Only the length and the level (1 to 3) are checked; the description byte passes unchecked, so a
// description absent from alert_description_name's table still parses.
std::optional<Alert> parse_alert(std::span<const uint8_t> payload) {
  if (payload.size() != kAlertBytes || payload[0] < alert_level::kWarning ||
      payload[0] > alert_level::kFatal) {
    return std::nullopt;
  }
  return Alert{payload[0], payload[1], {payload[2], payload[3], payload[4], payload[5]}};
}

const char *alert_description_name(uint8_t description) {
  struct Name {
    uint8_t id;
    const char *text;
  };
  static constexpr Name kNames[] = {
      {0, "connection_close_notify"}, {1, "session_close_notify"},
      {5, "no_connection"},           {10, "unexpected_message"},
      {11, "time_required"},          {20, "bad_record_mac"},
      {21, "decryption_failed"},      {22, "record_overflow"},
      {30, "decompression_failure"},  {40, "handshake_failure"},
      {42, "bad_certificate"},        {43, "unsupported_certificate"},
      {44, "certificate_revoked"},    {45, "certificate_expired"},
      {46, "certificate_unknown"},    {47, "illegal_parameter"},
      {48, "unknown_ca"},             {49, "access_denied"},
      {50, "decode_error"},           {51, "decrypt_error"},
      {52, "unknown_key_id"},         {53, "disabled_key_id"},
      {54, "key_exchange_disabled"},  {55, "session_not_ready"},
      {56, "unknown_parameter_index"}, {57, "duplicate_finished_received"},
      {60, "export_restriction"},     {70, "protocol_version"},
      {71, "insufficient_security"},  {80, "internal_error"},
      {90, "user_canceled"},          {100, "no_renegotiation"},
  };
  // The table is scanned linearly; an id it lacks, such as 2 or 255, falls through to "unknown".
  for (const auto &n : kNames) {
    if (n.id == description) {
      return n.text;
    }
  }
  return "unknown";
}

// The result is the 5-byte record header plus the 6-byte body, 11 bytes in all, so the reserve
// covers it in one allocation.
std::vector<uint8_t> no_connection_alert(std::span<const uint8_t> datagram) {
  std::vector<uint8_t> out;
  out.reserve(5 + kAlertBytes);
  append_record_header(out, content::kAlert, false, 0xFFFF, kAlertBytes);
  // The checksum covers the whole datagram as received, not just its payload.
  const auto body = alert_body(alert_level::kCritical, alert_description::kNoConnection, datagram);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace cwtls
