// Fuzz target for the WTLS record layer, which reads every datagram phones
// send to the secure ports. The first input byte picks the mode and the
// suite; the rest is the datagram. Modes: split and open it under the null
// read state; open it under an active read state (any record that opens must
// be one the matching writer could have made, which a fuzzer cannot forge, so
// Opened aborts); seal the bytes as a record and check that they open back
// unchanged, once and then as a duplicate. Single-threaded, no shared state.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cwtls/alert.h"
#include "cwtls/record_header.h"
#include "cwtls/record_layer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint8_t kSuites[][2] = {{3, 3}, {3, 1}, {3, 2}, {2, 2}, {3, 7},
                                  {5, 3}, {5, 7}, {6, 3}, {6, 6}};

cwtls::CipherSpec SpecFor(uint8_t selector) {
  cwtls::CipherSpec spec;
  const auto &suite = kSuites[selector % (sizeof kSuites / sizeof kSuites[0])];
  spec.bulk_cipher = suite[0];
  spec.mac = suite[1];
  spec.key_refresh = uint8_t(selector >> 5);
  spec.master_secret = cwtls::SecretBytes(std::vector<uint8_t>(cwtls::kMasterSecretBytes, 0x5c));
  for (size_t i = 0; i < cwtls::kRandomBytes; ++i) {
    spec.client_random[i] = uint8_t(i);
    spec.server_random[i] = uint8_t(i * 3);
  }
  return spec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t selector = data[0];
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  const cwtls::CipherSpec spec = SpecFor(selector >> 2);
  std::vector<uint8_t> plain;

  switch (selector & 3) {
    case 0:
    case 1: {
      cwtls::ReadState reader;
      const bool active = (selector & 3) == 1;
      if (active) {
        Check(reader.activate(spec, cwtls::Direction::Client) == 0);
      }
      size_t covered = 0;
      for (const cwtls::Record &r : cwtls::split_records(datagram)) {
        Check(r.bytes.data() == datagram.data() + covered);
        Check(r.payload.data() + r.payload.size() == r.bytes.data() + r.bytes.size());
        covered += r.bytes.size();
        const auto result = reader.open(r, plain);
        Check(result.status != cwtls::OpenStatus::Opened);
        Check(result.status != cwtls::OpenStatus::Plain || !r.ciphered);
        if (r.type == cwtls::content::kAlert) {
          (void)cwtls::parse_alert(plain);
        }
      }
      Check(covered <= datagram.size());
      (void)cwtls::alert_checksum(datagram);
      break;
    }
    default: {
      cwtls::WriteState writer;
      cwtls::ReadState reader;
      Check(writer.activate(spec, cwtls::Direction::Server) == 0);
      Check(reader.activate(spec, cwtls::Direction::Server) == 0);
      std::vector<uint8_t> record;
      Check(writer.seal(cwtls::content::kApplicationData, datagram, record) == 0);
      const auto records = cwtls::split_records(record);
      Check(records.size() == 1);
      Check(reader.open(records[0], plain).status == cwtls::OpenStatus::Opened);
      Check(plain.size() == datagram.size() &&
            std::equal(plain.begin(), plain.end(), datagram.begin()));
      Check(reader.open(records[0], plain).status == cwtls::OpenStatus::Duplicate);
      break;
    }
  }
  return 0;
}
