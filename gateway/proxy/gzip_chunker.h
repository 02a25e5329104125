// Compression of proxied response bodies: zlib's deflate with the gzip
// wrapper (level 9, memory level 9), the compressed bytes sent to the client
// in chunked transfer coding, one chunk of exactly kGzipBlockSize data bytes
// each time the output block fills while the body arrives, the rest and the
// terminating chunk at the end. The edited response header is held back
// (PendingHeader) so that it leaves in the same send as the first chunk.
// One GzipChunker per relay, on the relay's thread; zlib's memory comes from
// the gateway's heap (ZlibAlloc, ZlibFree). No locks but the statistics'.
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>

// Bytes of the output block, and so of every chunk but the last.
inline constexpr uInt kGzipBlockSize = 32768;

// The header block waiting to leave with the first chunk (GWmalloc copy).
struct PendingHeader {
  char* data = nullptr;
  uint32_t length = 0;
};

// zlib's allocator: GWmalloc of items x size (zero-filled), null on failure.
voidpf ZlibAlloc(voidpf opaque, uInt items, uInt size);
// zlib's release: GWfree.
void ZlibFree(voidpf opaque, voidpf block);

class GzipChunker {
 public:
  GzipChunker() = default;
  GzipChunker(const GzipChunker&) = delete;
  GzipChunker& operator=(const GzipChunker&) = delete;
  ~GzipChunker();  // deflateEnd and the output block, on every path

  // Allocates the output block and starts the compressor; false on failure.
  bool Start();
  bool started() const { return started_; }

  z_stream& stream() { return zs_; }
  unsigned char* block() const { return block_; }
  uint32_t total_out() const { return static_cast<uint32_t>(zs_.total_out); }

 private:
  z_stream zs_{};
  unsigned char* block_ = nullptr;
  bool started_ = false;
};

// Compresses size bytes of body data; each time the output block is full its
// bytes leave as one chunk ("%X\r\n", data, "\r\n"), the pending header first
// when one is held. What leaves is counted in the statistics and in
// *bytes_sent (the header with it, so it counts once, when it leaves). -> -1 on a deflate error, a failed allocation or
// a failed send; 0 otherwise.
int SendChunk(GzipChunker& gz, int client, PendingHeader* pending, const char* data, size_t size,
              uint32_t* bytes_sent);

// Flushes the compressor: the rest of the compressed bytes as one chunk with
// the terminating "0\r\n\r\n" behind it (or the terminator alone). -> -1 when
// deflate or a send failed, else 0.
int SendFinalChunk(GzipChunker& gz, int client, PendingHeader* pending, uint32_t* bytes_sent);
