// Growable byte buffer of the WMLScript compiler, its typed encoder and the
// multi-byte integers of the byte-code format (7 value bits a byte, most
// significant group first, bit 7 set on every byte but the last). A buffer
// belongs to whoever made it; no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

struct ws_buffer {
  size_t len;
  unsigned char* data;
  size_t capacity;  // bytes allocated; the block grows geometrically
};

void ws_buffer_init(ws_buffer* buffer);    // length and data 0, nothing freed
void ws_buffer_uninit(ws_buffer* buffer);  // frees the data, then as init
// Grows the data by size bytes and gives a pointer to the new room (when p is
// not null) -> 1, or 0 when memory runs out (the buffer is unchanged).
int ws_buffer_extend(ws_buffer* buffer, unsigned char** p, size_t size);
int ws_buffer_append(ws_buffer* buffer, const void* data, size_t len);  // 1 or 0
inline unsigned char* ws_buffer_ptr(ws_buffer* buffer) { return buffer->data; }
inline size_t ws_buffer_len(const ws_buffer* buffer) { return buffer->len; }

// Type codes of ws_encode_buffer.
enum ws_encoding {
  WS_ENC_END = 0,
  WS_ENC_UINT8 = 1,
  WS_ENC_INT8 = 2,
  WS_ENC_BYTE = 3,
  WS_ENC_UINT16 = 4,
  WS_ENC_INT16 = 5,
  WS_ENC_UINT32 = 6,
  WS_ENC_INT32 = 7,
  WS_ENC_MB_UINT16 = 8,
  WS_ENC_MB_UINT32 = 9,
  WS_ENC_DATA = 10,  // data and len
};

struct ws_enc_item {
  int type = WS_ENC_END;
  uint32_t value = 0;
  const void* data = nullptr;
  size_t len = 0;
};

// Appends each item in order (stopping at WS_ENC_END) -> 1, or 0 when memory
// runs out (what was appended stays). An unknown type code is fatal.
int ws_encode_buffer(ws_buffer* buffer, std::initializer_list<ws_enc_item> items);

// Writes the multi-byte integer right-aligned into the 6-byte scratch and gives
// its first byte and its length (1 to 5).
unsigned char* ws_mbint_encode(uint32_t value, unsigned char scratch[6], size_t* len);
// Length of the multi-byte integer at p: the bytes with bit 7 set (at most
// limit of them) plus one.
size_t ws_mbint_length(const unsigned char* p, size_t limit);
