// Fuzz target for the WSP header decoder, which reads the binary headers that
// phones send. The first input byte picks the output size and the encoding
// level; the rest is the header block, kept in a heap block of exactly its
// size so that any read past its end hits the address sanitizer. Every
// header kind is decoded, the block is also read as a Content-type value and
// walked with the integer readers and the header skipper. The same bytes then
// go through the encoder as response header text, and its output back
// through the decoder. Results are checked against their contracts: outputs
// terminated inside their size, no control byte in a decoded value (only the
// CR LF pairs between application header lines), cursors inside the block.
// Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway/wap/wsp_header_decoder.h"
#include "gateway/wap/wsp_header_encoder.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint8_t kCodes[] = {kWSPAccept,       kWSPAcceptCharset, kWSPAcceptLanguage, kWSPAuthorization,
                              kWSPIfModifiedSince, kWSPProxyAuthorization, kWSPRange,  kWSPReferer,
                              kWSPUserAgent,    kWSPProfile,       kWSPCookie,         kWSPEncodingVersion,
                              kWSPApplicationHeaders, 0x82,        0x41};

// Output text of a block of size bytes: terminated inside it, clean.
void CheckText(const char* out, size_t size, bool lines) {
  const size_t n = strnlen(out, size);
  Check(n < size);
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(out[i]);
    if (lines && b == '\r') {
      Check(i + 1 < n && out[i + 1] == '\n');
      ++i;
      continue;
    }
    Check(b == '\t' || (b >= 0x20 && b != 0x7F));
  }
}

void DecodeAll(const uint8_t* start, const uint8_t* end, size_t out_size) {
  auto out = std::make_unique<char[]>(out_size);
  for (uint8_t code : kCodes) {
    const char first = WSPDecodeHeaders(start, end, code, out.get(), out_size);
    Check(first == out[0]);
    CheckText(out.get(), out_size, code == kWSPApplicationHeaders);
  }
  const uint8_t* after = WSPDecodeContentType(start, end, out.get(), out_size);
  Check(after >= start && after <= end);
  CheckText(out.get(), out_size, false);
}

void WalkReaders(const uint8_t* start, const uint8_t* end) {
  for (const uint8_t* p = start; p < end; ++p) {
    uint32_t value = 0;
    int (*readers[])(const uint8_t*&, const uint8_t*, uint32_t&) = {WSPReadUintvar, WSPReadLongInteger,
                                                                    WSPReadInteger, WSPReadValueLength};
    for (auto reader : readers) {
      const uint8_t* cursor = p;
      if (reader(cursor, end, value))
        Check(cursor > p && cursor <= end);
      else
        Check(cursor == p);
    }
    const uint8_t* cursor = p;
    uint32_t length = 0;
    if (WSPReadValueLength(cursor, end, length)) Check(length <= static_cast<size_t>(end - cursor));
  }
  for (const uint8_t* p = start; p < end;) {
    const uint8_t* next = WSPSkipHeader(p, end);
    Check(next > p && next <= end);
    p = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t choice = size > 0 ? data[0] : 0;
  const size_t length = size > 0 ? size - 1 : 0;
  auto block = std::make_unique<uint8_t[]>(length ? length : 1);
  if (length) std::memcpy(block.get(), data + 1, length);
  const uint8_t* start = block.get();
  const uint8_t* end = start + length;
  const size_t out_size = choice & 0x80 ? kWSPHeaderOutSize : (choice & 0x7F) + 1;

  DecodeAll(start, end, out_size);
  WalkReaders(start, end);

  // The bytes as response header text, encoded and decoded again.
  std::vector<uint8_t> encoded;
  WSPEncodeHeaders(reinterpret_cast<const char*>(start), length, encoded, (choice & 3) + 1);
  const std::string text(reinterpret_cast<const char*>(start), strnlen(reinterpret_cast<const char*>(start), length));
  WSPEncodeContentType(text, encoded);
  auto copy = std::make_unique<uint8_t[]>(encoded.size() ? encoded.size() : 1);
  if (!encoded.empty()) std::memcpy(copy.get(), encoded.data(), encoded.size());
  DecodeAll(copy.get(), copy.get() + encoded.size(), kWSPHeaderOutSize);
  WalkReaders(copy.get(), copy.get() + encoded.size());
  return 0;
}
