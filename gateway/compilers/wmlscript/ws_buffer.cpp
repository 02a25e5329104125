// Byte buffer, typed encoder and multi-byte integers (see ws_buffer.h). Used on
// the compiling thread only; no lock. Every multi-byte field is written high
// byte first, never by copying host integers.
#include "gateway/compilers/wmlscript/ws_buffer.h"

#include <cstring>

#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_mem.h"

void ws_buffer_init(ws_buffer* buffer) {
  buffer->len = 0;
  buffer->data = nullptr;
  buffer->capacity = 0;
}

void ws_buffer_uninit(ws_buffer* buffer) {
  ws_free(buffer->data);
  ws_buffer_init(buffer);
}

// Lengths stay below a quarter of the size_t range, so len + size and the doubling loop cannot
// overflow. Capacity starts at 64 and doubles until the new length fits; for example, 64 grows to
// 256 for a length of 200. The new bytes are left uninitialised.
int ws_buffer_extend(ws_buffer* buffer, unsigned char** p, size_t size) {
  if (size > static_cast<size_t>(-1) / 4 - buffer->len) return 0;
  const size_t needed = buffer->len + size;
  if (needed > buffer->capacity) {
    size_t capacity = buffer->capacity ? buffer->capacity : 64;
    while (capacity < needed) capacity *= 2;
    auto* data = static_cast<unsigned char*>(ws_realloc(buffer->data, capacity));
    if (data == nullptr) return 0;
    buffer->data = data;
    buffer->capacity = capacity;
  }
  if (p) *p = buffer->data + buffer->len;
  buffer->len = needed;
  return 1;
}

int ws_buffer_append(ws_buffer* buffer, const void* data, size_t len) {
  unsigned char* p;
  if (!ws_buffer_extend(buffer, &p, len)) return 0;
  // With len 0 nothing is copied, so data may then be null.
  if (len) std::memcpy(p, data, len);
  return 1;
}

// Fills the scratch from its end backwards, lowest 7 bits first; only the last byte lacks bit 7.
// Example: 300 gives 0x2C in scratch[5], then 0x82 in scratch[4], with length 2. The do-while
// writes one zero byte for 0, and 32-bit values need at most 5 bytes.
unsigned char* ws_mbint_encode(uint32_t value, unsigned char scratch[6], size_t* len) {
  size_t n = 0;
  unsigned char* p = scratch + 6;
  do {
    *--p = static_cast<unsigned char>((value & 0x7F) | (n ? 0x80 : 0));
    value >>= 7;
    ++n;
  } while (value);
  *len = n;
  return p;
}

size_t ws_mbint_length(const unsigned char* p, size_t limit) {
  size_t n = 0;
  while (n < limit && (p[n] & 0x80)) ++n;
  return n + 1;
}

int ws_encode_buffer(ws_buffer* buffer, std::initializer_list<ws_enc_item> items) {
  for (const ws_enc_item& item : items) {
    unsigned char bytes[6];
    const unsigned char* from = bytes;
    size_t len = 0;
    const uint32_t v = item.value;
    // Signed kinds expect the value already cast to uint32 and keep only its low bytes, so -1 as
    // INT16 becomes 0xFF 0xFF; fixed widths go out high byte first.
    switch (item.type) {
      case WS_ENC_END:
        return 1;
      case WS_ENC_UINT8:
      case WS_ENC_INT8:
      case WS_ENC_BYTE:
        bytes[0] = static_cast<unsigned char>(v);
        len = 1;
        break;
      case WS_ENC_UINT16:
      case WS_ENC_INT16:
        bytes[0] = static_cast<unsigned char>(v >> 8);
        bytes[1] = static_cast<unsigned char>(v);
        len = 2;
        break;
      case WS_ENC_UINT32:
      case WS_ENC_INT32:
        bytes[0] = static_cast<unsigned char>(v >> 24);
        bytes[1] = static_cast<unsigned char>(v >> 16);
        bytes[2] = static_cast<unsigned char>(v >> 8);
        bytes[3] = static_cast<unsigned char>(v);
        len = 4;
        break;
      case WS_ENC_MB_UINT16:
      case WS_ENC_MB_UINT32:
        from = ws_mbint_encode(v, bytes, &len);
        break;
      case WS_ENC_DATA:
        from = static_cast<const unsigned char*>(item.data);
        len = item.len;
        break;
      default:
        ws_fatal_error("ws_encode_buffer(): unknown type %d: probably a missing WS_ENC_END", item.type);
    }
    // Each item is appended on its own, so a failure leaves the earlier items of the list in the
    // buffer.
    if (!ws_buffer_append(buffer, from, len)) return 0;
  }
  return 1;
}
