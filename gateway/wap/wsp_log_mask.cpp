// Masking of credential header values in the dump copy of a received
// datagram. Works on the caller's bytes and a local copy; every cursor is
// checked against the end of the block it walks.
#include "gateway/wap/wsp_log_mask.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "gateway/wap/wsp_header_decoder.h"
#include "gateway/wap/wtp_dispatch.h"
#include "gateway/wap/wtp_transactions.h"
#include "platform/ascii_case.h"

namespace {

// WSP PDU types whose headers are read: Connect, and the Get and Post
// classes of methods.
constexpr uint8_t kWSPConnectPdu = 0x01;
constexpr uint8_t kWSPGetClassFirst = 0x40;
constexpr uint8_t kWSPGetClassLast = 0x4F;
constexpr uint8_t kWSPPostClassFirst = 0x60;
constexpr uint8_t kWSPPostClassLast = 0x6F;
// Content type buffer of a Post, as its request handler reads it.
constexpr size_t kContentTypeWork = kWSPContentTypeOutSize;

constexpr std::string_view kSecretNames[] = {"Authorization", "Proxy-Authorization", "Cookie"};

// True when the header at cursor is Authorization, Proxy-Authorization or
// Cookie: its well-known code, or a text name (NUL-terminated before end) of
// one of them, in any case.
bool IsSecretField(const uint8_t* cursor, const uint8_t* end) {
  const uint8_t first = *cursor;
  if (first == kWSPAuthorization || first == kWSPProxyAuthorization || first == kWSPCookie) return true;
  if (first < 0x20 || first >= 0x80) return false;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(cursor, 0, static_cast<size_t>(end - cursor)));
  if (!nul) return false;
  const std::string_view name(reinterpret_cast<const char*>(cursor), static_cast<size_t>(nul - cursor));
  return std::any_of(std::begin(kSecretNames), std::end(kSecretNames),
                     [&](std::string_view known) { return plat::EqualsNoCase(name, known); });
}

// Walks the header fields of [start, end) as the decoder does (code page
// shifts, then one field name and value at a time) and fills the value of
// every secret header.
void MaskHeaders(uint8_t* start, uint8_t* end) {
  uint8_t* cursor = start;
  while (cursor < end) {
    const uint8_t first = *cursor;
    if (first < 0x20) {  // shift to a code page by a shortcut
      ++cursor;
      continue;
    }
    if (first == 0x7F) {  // shift sequence with the page number
      cursor += std::min<ptrdiff_t>(2, end - cursor);
      continue;
    }
    const uint8_t* next = WSPSkipHeader(cursor, end);
    if (IsSecretField(cursor, end)) {
      const uint8_t* value = WSPSkipFieldName(cursor, end);
      // value and next lie inside [cursor, end]: the skips never pass end.
      std::fill(cursor + (value - cursor), cursor + (next - cursor), kWSPLogMaskFiller);
    }
    if (next <= cursor) break;  // no progress: nothing more can be read
    cursor += next - cursor;
  }
}

// The WSP PDU at [pdu, end): finds its header block by PDU type and masks it.
// A header block that its length puts past end is taken up to end (the first
// segment of a segmented request holds only the start of it).
void MaskWSPPdu(uint8_t* pdu, uint8_t* end) {
  if (pdu >= end) return;
  const uint8_t type = pdu[0];
  const uint8_t* cursor = pdu + 1;
  const size_t total = static_cast<size_t>(end - pdu);
  if (type == kWSPConnectPdu) {
    if (end - cursor < 1) return;
    ++cursor;  // version
    uint32_t caps_length = 0, headers_length = 0;
    if (!WSPReadUintvar(cursor, end, caps_length) || !WSPReadUintvar(cursor, end, headers_length)) return;
    const size_t at = static_cast<size_t>(cursor - pdu);
    if (caps_length >= total - at) return;  // no header byte inside the datagram
    const size_t headers = at + caps_length;
    MaskHeaders(pdu + headers, pdu + headers + std::min<size_t>(headers_length, total - headers));
    return;
  }
  const bool get_class = type >= kWSPGetClassFirst && type <= kWSPGetClassLast;
  const bool post_class = type >= kWSPPostClassFirst && type <= kWSPPostClassLast;
  if (!get_class && !post_class) return;
  uint32_t uri_length = 0, headers_length = 0;
  if (!WSPReadUintvar(cursor, end, uri_length)) return;
  if (post_class && !WSPReadUintvar(cursor, end, headers_length)) return;
  const size_t at = static_cast<size_t>(cursor - pdu);
  if (uri_length >= total - at) return;  // nothing after the URI
  const size_t headers = at + uri_length;
  if (get_class) {
    MaskHeaders(pdu + headers, end);
    return;
  }
  // Post: the Content-Type value leads the HeadersLen bytes.
  uint8_t* block_end = pdu + headers + std::min<size_t>(headers_length, total - headers);
  char content_type[kContentTypeWork];
  const uint8_t* after = WSPDecodeContentType(pdu + headers, block_end, content_type, sizeof content_type);
  if (after < pdu + headers || after >= block_end) return;
  MaskHeaders(pdu + headers + (after - (pdu + headers)), block_end);
}

// Where the data of a Segmented Invoke starts: after its header and items,
// or after as much of the header as there is when those run past the end.
size_t SegmentDataOffset(const uint8_t* data, size_t length, const WTPHeaderInfo& header) {
  const long offset = WTPDataOffsetNoLog(data, length, header);
  if (offset >= 0) return static_cast<size_t>(offset);
  return std::min<size_t>(header.header_length, length);
}

// One WTP PDU of a connection-oriented port: the WSP PDU of an Invoke (a
// whole one, or the first segment of a segmented one); the data of a
// Segmented Invoke is filled.
void MaskWTPPdu(uint8_t* data, size_t length) {
  WTPHeaderInfo header;
  WTPParseHeader(data, length, &header);
  if (header.pdu_type == kWTPSegmentedInvoke) {
    std::fill(data + SegmentDataOffset(data, length, header), data + length, kWSPLogMaskFiller);
    return;
  }
  if (header.pdu_type != kWTPInvoke) return;
  const long offset = WTPDataOffsetNoLog(data, length, header);
  if (offset < 0 || static_cast<size_t>(offset) >= length) return;
  MaskWSPPdu(data + offset, data + length);
}

}  // namespace

std::vector<uint8_t> WSPMaskCredentialsForLog(const uint8_t* data, size_t length, bool connection_less) {
  if (!data || length == 0) return {};
  if (!connection_less && data[0] != kWTPConcatenated) {
    WTPHeaderInfo header;
    WTPParseHeader(data, length, &header);
    // A later segment alone: its header only (the dump line before it gives
    // the datagram's length).
    if (header.pdu_type == kWTPSegmentedInvoke)
      return std::vector<uint8_t>(data, data + SegmentDataOffset(data, length, header));
  }
  std::vector<uint8_t> copy(data, data + length);
  uint8_t* const base = copy.data();
  if (connection_less) {
    // Byte 0 is the WSP transaction id; the WSP PDU follows it.
    MaskWSPPdu(base + 1, base + length);
    return copy;
  }
  // Ranges still to read. The dispatcher refuses a concatenated part that is
  // itself a concatenation, but its bytes are in the dump all the same: they
  // are read as one more level, without recursion.
  std::vector<std::pair<size_t, size_t>> pending = {{0, length}};
  while (!pending.empty()) {
    const auto [start, stop] = pending.back();
    pending.pop_back();
    uint8_t* const first = base + start;
    uint8_t* const last = base + stop;
    if (*first != kWTPConcatenated) {
      MaskWTPPdu(first, stop - start);
      continue;
    }
    // The splitter's rules: parts up to the last complete one, at most
    // kWTPSplitMaxParts, empty ones skipped.
    const uint8_t* p = first + 1;
    uint32_t number = 0;
    while (p < last && number < kWTPSplitMaxParts) {
      size_t part = 0;
      if (!WTPReadPartLength(p, last, part)) break;
      ++number;
      if (part > static_cast<size_t>(last - p)) break;
      const size_t part_start = static_cast<size_t>(p - base);
      if (part > 0) pending.emplace_back(part_start, part_start + part);
      p += part;
    }
  }
  return copy;
}
