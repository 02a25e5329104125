// Reading one whole HTTP response from a connected socket, plain or over the
// HTTPS layer: the framing (Content-Length, chunked, 1xx, 204/304, HEAD,
// close-delimited), the chunked-body scanner and stripper, the 120-second
// limit without data and MaxDownloadSize, and SocketAlive for kept
// connections. Any thread; each call works on its own socket and buffer and
// takes no lock of its own (the debug log takes LogLock).
#pragma once
#include <cstddef>
#include <cstdint>

struct SSLConnection;

// First capacity of a response buffer.
inline constexpr size_t kResponseBufferFirst = 4096;
// The longest time without new data while a response is read.
inline constexpr uint32_t kHttpWaitLimitMs = 120000;
// Longest wait between two looks at StopFlag.
inline constexpr uint32_t kHttpWaitSliceMs = 1000;
// A header block that has not ended within this many bytes is refused.
inline constexpr size_t kHttpMaxHeaderBytes = 65536;
// A chunk-size line (size and extensions) longer than this is wrong framing.
inline constexpr size_t kChunkLineMax = 4096;
// Chunk sizes from this value on cannot be honoured (wrong framing).
inline constexpr uint64_t kChunkSizeInvalid = UINT32_MAX;
// Bytes over HTTPS asked for at least per read.
inline constexpr int kSSLReadMin = 1024;
// Received bytes written to the debug log after a failed read, at most.
inline constexpr size_t kFailureDumpMax = 65536;

// The wait limit in force (kHttpWaitLimitMs unless a test shortened it).
uint32_t HttpWaitLimitMs();

// Test seam: replaces the wait limit; 0 restores kHttpWaitLimitMs.
void SetHttpWaitLimitForTest(uint32_t ms);

// Resumable scan of a chunked body that arrives piece by piece: the offset of
// the first chunk not yet seen whole, and the error flag so far.
struct ChunkScan {
  size_t next = 0;  // 0: start after the header block
  int error = 0;
};

// HttpChunkComplete continued from scan over message (length bytes, a header
// block first): each chunk is looked at once however often it is called.
size_t HttpChunkCompleteFrom(const char* message, size_t length, ChunkScan* scan);

// Total length of message (length bytes, NUL-terminated) when its chunked
// body after the header block has ended with the zero chunk and CR LF; 0
// while it has not (trailer fields are not supported); length, with *error
// set to 1, when the framing is wrong.
size_t HttpChunkComplete(const char* message, size_t length, int* error);

// Removes the chunk framing after the header block in place and lowers
// *length (the header block is left as it is) -> 1 when the zero chunk was
// reached or an error was found (*error set to 1), 0 when the body is cut
// short. The message stays NUL-terminated when it shrinks.
int HttpChunkStrip(char* message, size_t* length, int* error);

// 1 when the connected socket looks usable (nothing readable, or data
// waiting), 0 when the peer has closed it or it reports an error.
int SocketAlive(int sock);

// Reads one whole response from sock (through connection when not null) into
// a new GWmalloc block stored in *response, NUL-terminated -> its length,
// header block included; head set: the header block ends it. 0 on failure,
// with the block freed and *response null. The caller frees the block.
size_t HttpResponseWait(SSLConnection* connection, int sock, char** response, int head);
