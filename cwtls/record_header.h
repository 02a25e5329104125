// WTLS record framing: the header byte (length and sequence-number flags,
// cipher-spec bit, content type), the optional 16-bit sequence number and
// length, and the split of a datagram into its records. Stateless; any
// thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cwtls {

namespace content {
constexpr uint8_t kChangeCipherSpec = 1;
constexpr uint8_t kAlert = 2;
constexpr uint8_t kHandshake = 3;
constexpr uint8_t kApplicationData = 4;
}  // namespace content

constexpr uint8_t kHeaderLengthFlag = 0x80;
constexpr uint8_t kHeaderSequenceFlag = 0x40;
constexpr uint8_t kHeaderCipherFlag = 0x20;
constexpr uint8_t kHeaderTypeMask = 0x0F;
constexpr size_t kMaxRecordPayload = 0xFFFF;  // what the 16-bit length field holds

// One record of a received datagram; the spans point into the datagram.
struct Record {
  uint8_t header = 0;        // first byte as received
  uint8_t type = 0;          // content type (low four bits)
  bool ciphered = false;     // cipher-spec bit
  bool has_sequence = false;
  uint16_t sequence = 0;
  std::span<const uint8_t> payload;
  std::span<const uint8_t> bytes;  // the whole record, header included
};

// The records of datagram in order. A record without the length field runs
// to the datagram's end. Parsing stops at the first record whose header
// fields are cut short or whose length runs past the datagram: that record
// and anything after it are dropped (their bounds cannot be known).
std::vector<Record> split_records(std::span<const uint8_t> datagram);

// Appends a header with the sequence number and length fields.
void append_record_header(std::vector<uint8_t> &out, uint8_t type, bool ciphered,
                          uint16_t sequence, uint16_t length);

}  // namespace cwtls
