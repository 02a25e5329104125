// Fuzz target for the masking of credentials in the dumps of received WAP
// datagrams, which walks the WTP header, the concatenation lengths and the
// WSP request and its headers of whatever a phone sends. Bit 0 of the first
// input byte picks the connectionless reading; the rest is the datagram,
// held in a block of exactly its size so that any read past the end hits the
// address sanitizer. The copy must have the datagram's length (a later
// segment of a request alone on a connection-oriented port: at most that
// length, its header only) and differ from it only by filler bytes.
// Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gateway/wap/wsp_log_mask.h"
#include "gateway/wap/wtp_transactions.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool connection_less = data[0] & 1;
  std::vector<uint8_t> datagram(data + 1, data + size);
  datagram.shrink_to_fit();
  const std::vector<uint8_t> shown = WSPMaskCredentialsForLog(datagram.data(), datagram.size(), connection_less);
  const bool lone_segment = !connection_less && datagram.size() > 0 && datagram[0] != kWTPConcatenated &&
                            ((datagram[0] >> 3) & 0x07) == kWTPSegmentedInvoke;
  Check(lone_segment ? shown.size() <= datagram.size() : shown.size() == datagram.size());
  for (size_t i = 0; i < shown.size(); ++i) Check(shown[i] == datagram[i] || shown[i] == kWSPLogMaskFiller);
  return 0;
}
