// Record header parsing and writing. Every read of the datagram is bounds
// checked against what is left of it.
#include "cwtls/record_header.h"

namespace cwtls {

// A record whose length flag is clear takes everything left, so it is always the last one parsed.
std::vector<Record> split_records(std::span<const uint8_t> datagram) {
  std::vector<Record> records;
  size_t pos = 0;
  while (pos < datagram.size()) {
    const size_t start = pos;
    Record r;
    r.header = datagram[pos++];
    r.type = r.header & kHeaderTypeMask;
    r.ciphered = (r.header & kHeaderCipherFlag) != 0;
    if (r.header & kHeaderSequenceFlag) {
      // When fewer than two bytes remain for the sequence number, parsing stops but the records
      // already parsed are kept.
      if (datagram.size() - pos < 2) {
        break;
      }
      r.has_sequence = true;
      r.sequence = uint16_t(datagram[pos] << 8 | datagram[pos + 1]);
      pos += 2;
    }
    // With the length flag clear, the payload runs to the datagram's end.
    size_t length = datagram.size() - pos;
    if (r.header & kHeaderLengthFlag) {
      if (datagram.size() - pos < 2) {
        break;
      }
      length = size_t(datagram[pos] << 8 | datagram[pos + 1]);
      pos += 2;
      // The length is compared with the bytes remaining rather than comparing pos + length with
      // the size, so the check cannot overflow.
      if (length > datagram.size() - pos) {
        break;
      }
    }
    r.payload = datagram.subspan(pos, length);
    pos += length;
    r.bytes = datagram.subspan(start, pos - start);
    records.push_back(r);
  }
  return records;
}

void append_record_header(std::vector<uint8_t> &out, uint8_t type, bool ciphered,
                          uint16_t sequence, uint16_t length) {
  // Both the length and sequence flags are always set, so every header written is five bytes: the
  // flag/type byte, then the sequence number and the length, both big-endian.
  out.push_back(uint8_t(kHeaderLengthFlag | kHeaderSequenceFlag |
                        (ciphered ? kHeaderCipherFlag : 0) | (type & kHeaderTypeMask)));
  out.push_back(uint8_t(sequence >> 8));
  out.push_back(uint8_t(sequence));
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
}

}  // namespace cwtls
