// Character input stream of the WMLScript compiler: 32-bit characters read
// through a callback into a 1,024-character buffer, with room for one pushed
// back character. A stream belongs to one compilation; no lock.
#pragma once
#include <cstddef>
#include <cstdint>

// Stores up to count characters -> the number stored (0 at the end of input).
typedef size_t (*ws_stream_read_fn)(void* context, uint32_t* dest, size_t count);
typedef void (*ws_stream_flush_fn)(void* context);  // a slot that nothing uses
typedef void (*ws_stream_close_fn)(void* context);

inline constexpr size_t kWsStreamBufferSize = 1024;

struct ws_stream {
  ws_stream_read_fn read;
  ws_stream_flush_fn flush;
  ws_stream_close_fn close;
  void* context;
  uint32_t buffer[kWsStreamBufferSize];
  size_t bufpos;
  size_t data_in_buffer;
  bool unget_valid;
  uint32_t unget_char;
};

// Zeroed stream over the callbacks, or null.
ws_stream* ws_stream_new(void* context, ws_stream_read_fn read, ws_stream_close_fn close);
// 1 with the next character (a pushed-back one first), 0 at the end of input.
int ws_stream_read_char(ws_stream* stream, uint32_t* ch);
// Pushes one character back; a second push-back replaces the first.
void ws_stream_unread_char(ws_stream* stream, uint32_t ch);
// Calls the close callback (when there is one) and frees the stream; null ignored.
void ws_stream_close(ws_stream* stream);
// Stream over len bytes of data (each byte one character 0 to 255); the data
// stays the caller's and must outlive the stream. Null when memory runs out.
ws_stream* ws_stream_from_memory(const unsigned char* data, size_t len);
