// Character input streams (see ws_stream.h). Used on the compiling thread
// only; no lock. Reads stay within the memory input's stated length.
#include "gateway/compilers/wmlscript/ws_stream.h"

#include "gateway/compilers/wmlscript/ws_mem.h"

namespace {

// Cursor over caller-owned bytes; pos only grows and never passes len.
struct MemoryInput {
  const unsigned char* data;
  size_t len;
  size_t pos;
};

// Widens each byte to one 32-bit character, up to count per call; gives 0 once pos reaches len.
size_t ReadMemory(void* context, uint32_t* dest, size_t count) {
  auto* in = static_cast<MemoryInput*>(context);
  size_t n = 0;
  while (n < count && in->pos < in->len) dest[n++] = in->data[in->pos++];
  return n;
}

// Frees only the cursor; the data stays the caller's.
void CloseMemory(void* context) { ws_free(context); }

}  // namespace

ws_stream* ws_stream_new(void* context, ws_stream_read_fn read, ws_stream_close_fn close) {
  auto* stream = static_cast<ws_stream*>(ws_calloc(1, sizeof(ws_stream)));
  if (stream) {
    stream->context = context;
    stream->read = read;
    stream->close = close;
  }
  return stream;
}

int ws_stream_read_char(ws_stream* stream, uint32_t* ch) {
  if (stream->unget_valid) {
    stream->unget_valid = false;
    *ch = stream->unget_char;
    return 1;
  }
  // Refills once the buffer is used up. A callback result above the buffer size is clamped, and 0
  // means end of input, with each later call asking the callback again.
  if (stream->bufpos >= stream->data_in_buffer) {
    stream->bufpos = 0;
    stream->data_in_buffer = stream->read(stream->context, stream->buffer, kWsStreamBufferSize);
    if (stream->data_in_buffer > kWsStreamBufferSize) stream->data_in_buffer = kWsStreamBufferSize;
    if (stream->data_in_buffer == 0) return 0;
  }
  *ch = stream->buffer[stream->bufpos++];
  return 1;
}

void ws_stream_unread_char(ws_stream* stream, uint32_t ch) {
  stream->unget_valid = true;
  stream->unget_char = ch;
}

void ws_stream_close(ws_stream* stream) {
  if (stream == nullptr) return;
  if (stream->close) stream->close(stream->context);
  ws_free(stream);
}

ws_stream* ws_stream_from_memory(const unsigned char* data, size_t len) {
  auto* in = static_cast<MemoryInput*>(ws_calloc(1, sizeof(MemoryInput)));
  if (in == nullptr) return nullptr;
  in->data = data;
  // Null data gives an empty stream whatever len says.
  in->len = data ? len : 0;
  ws_stream* stream = ws_stream_new(in, ReadMemory, CloseMemory);
  // The cursor is freed here because no close callback will run for a stream that was never made.
  if (stream == nullptr) ws_free(in);
  return stream;
}
