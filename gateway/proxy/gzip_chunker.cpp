// gzip in chunks for the response relay. Runs on the relay's connection
// thread; no shared state. zlib is Debian's shared library; every stream
// started here is ended by the chunker's destructor.
#include "gateway/proxy/gzip_chunker.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "gateway/core/heap.h"
#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/socket_util.h"

namespace {

constexpr int kLevel = 9;
constexpr int kWindowBitsGzip = 31;  // a 15-bit window with the gzip wrapper
constexpr int kMemLevel = 9;
constexpr size_t kFrameSlack = 128;
constexpr char kTerminator[] = "0\r\n\r\n";

// Sends the bytes produced so far as one chunk (with the pending header in
// front, and the terminator behind when final) and resets the output block.
int EmitChunk(GzipChunker& gz, int client, PendingHeader* pending, bool terminator, const char* label,
              uint32_t* bytes_sent) {
  z_stream& zs = gz.stream();
  const size_t produced = static_cast<size_t>(zs.next_out - gz.block());
  const uint32_t header = pending && pending->data ? pending->length : 0;
  std::string frame;
  try {
    frame.reserve(produced + kFrameSlack + header);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (header) {
    DebugLogf("sending %u byte header", header);
    frame.append(pending->data, header);
    GWfree(pending->data);
    pending->data = nullptr;
    pending->length = 0;
  }
  if (produced > 0) {
    char size_line[24];
    snprintf(size_line, sizeof size_line, "%zX\r\n", produced);
    frame += size_line;
    frame.append(reinterpret_cast<const char*>(gz.block()), produced);
    frame += "\r\n";
  }
  if (terminator) frame += kTerminator;
  DebugLogf("%s:  Sending %u byte chunk (of %u)", label, static_cast<unsigned>(produced), gz.total_out());
  if (DebugOn()) WriteDebugLog(frame.substr(0, kDebugMessageMax).c_str());
  if (SendData(client, frame.data(), static_cast<uint32_t>(frame.size())) <= 0) {
    DebugLogf("%s:  error from winsock:send", label);
    return -1;
  }
  StatsBytesOut(static_cast<uint32_t>(frame.size()));
  *bytes_sent += static_cast<uint32_t>(frame.size());  // the header counts once, when it leaves
  zs.next_out = gz.block();
  zs.avail_out = kGzipBlockSize;
  return 0;
}

}  // namespace

voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
  return GWmalloc(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void ZlibFree(voidpf, voidpf block) { GWfree(block); }

GzipChunker::~GzipChunker() {
  if (started_) deflateEnd(&zs_);
  GWfree(block_);
}

bool GzipChunker::Start() {
  block_ = static_cast<unsigned char*>(GWmalloc(kGzipBlockSize));
  if (!block_) return false;
  zs_.zalloc = ZlibAlloc;
  zs_.zfree = ZlibFree;
  zs_.opaque = block_;  // the block's base travels with the stream
  if (deflateInit2(&zs_, kLevel, Z_DEFLATED, kWindowBitsGzip, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  started_ = true;
  zs_.next_out = block_;
  zs_.avail_out = kGzipBlockSize;
  return true;
}

int SendChunk(GzipChunker& gz, int client, PendingHeader* pending, const char* data, size_t size,
              uint32_t* bytes_sent) {
  if (size == 0) return 0;
  if (!gz.started()) return -1;
  z_stream& zs = gz.stream();
  while (size > 0) {
    // zlib takes at most 4 GiB at a time.
    const uInt part = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = part;
    while (zs.avail_in > 0) {
      if (zs.avail_out == 0 && EmitChunk(gz, client, pending, false, "SendChunk", bytes_sent) != 0) return -1;
      const int r = deflate(&zs, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_BUF_ERROR) {
        DebugLogf("SendChunk:  Error from gzip deflate:  %d", r);
        return -1;
      }
    }
    if (zs.avail_out == 0 && EmitChunk(gz, client, pending, false, "SendChunk", bytes_sent) != 0) return -1;
    data += part;
    size -= part;
  }
  return 0;
}

int SendFinalChunk(GzipChunker& gz, int client, PendingHeader* pending, uint32_t* bytes_sent) {
  if (!gz.started()) return 0;
  z_stream& zs = gz.stream();
  zs.next_in = nullptr;
  zs.avail_in = 0;
  for (;;) {
    const int r = deflate(&zs, Z_FINISH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      DebugLogf("SendFinalChunk:  Error from gzip deflate:  %d", r);
      return -1;
    }
    const bool end = r == Z_STREAM_END;
    const bool produced = zs.next_out != gz.block();
    if (produced || end || (pending && pending->data)) {
      if (end) WriteDebugLog(produced ? "SendFinalChunk:  Including final 0 byte chunk"
                                      : "SendFinalChunk:  Sending 0 byte chunk");
      if (EmitChunk(gz, client, pending, end, "SendFinalChunk", bytes_sent) != 0) return -1;
    }
    if (end) return 0;
  }
}
