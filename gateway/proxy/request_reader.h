// The request reader of proxy and ICAP connections: ReadHttpRequest collects
// bytes from the client until one whole request (header block and body, by
// Content-Length, chunked framing or an ICAP Encapsulated header) is buffered,
// keeps the bytes beyond it for the next call (pipelining) and, with
// DeChunkPost, turns a chunked body into a plain one with Content-Length.
// It is the gateway's first defence against its clients: header blocks are
// capped, request bodies are capped, a header block has a deadline, and
// framing that two parties could read differently is refused. Runs on the
// connection thread that owns the socket; no locks (statistics and logs take
// theirs).
#pragma once
#include <cstdint>

// Why a request was refused instead of read; the connection thread answers
// and closes the connection.
enum class RequestRefusal {
  kNone,
  kHeaderTooLarge,  // no end of the header block within kProxyHeaderMax bytes: 431
  kBodyTooLarge,    // a body beyond kRequestBodyMax: 413
  kUnsupported,     // framing two parties could read differently, a NUL or bare CR in the header: 400
  kIcapBadRequest,  // an ICAP Encapsulated offset or chunked body that cannot be honoured
};

// The largest request body taken (100 MiB).
inline constexpr uint64_t kRequestBodyMax = 100ull * 1024 * 1024;
// Smallest capacity of a request buffer.
inline constexpr uint32_t kRequestBufferMin = 2048;
// Characters of "Transfer-encoding:" read for the DeChunkPost test.
inline constexpr uint32_t kTransferEncodingMax = 1023;

// The reader's waits, in milliseconds. Tests scale them down.
struct ReaderLimits {
  uint32_t data_wait_ms = 120000;        // longest silence once bytes of a request came
  uint32_t header_deadline_ms = 120000;  // first byte of a request to the end of its header block
  uint32_t poll_step_ms = 10000;         // longest single wait (the time-out, which follows the thread
                                         // count, is looked at again after it; data and the stop end it)
  uint32_t first_byte_min_ms = 10000;    // shortest wait for the first byte of a request
};

// The limits in force.
ReaderLimits CurrentReaderLimits();

// Test seam: replaces the limits (null restores the built-in ones).
void SetReaderLimitsForTest(const ReaderLimits* limits);

// Reads one request from sock. 1: *request holds it (a GWmalloc block, NUL
// after the end; the caller frees it with GWfree) and *length its length;
// bytes read beyond it are left in *pipeline / *pipeline_length (GWmalloc
// block or null; read first by the next call, which frees it). 0: no request
// (the client closed, a wait timed out, a socket call failed, memory ran out,
// StopFlag, or a refusal, told in *refusal when given); no buffer.
int ReadHttpRequest(int sock, char** request, uint32_t* length, char** pipeline, uint32_t* pipeline_length,
                    RequestRefusal* refusal);

// Length of the first complete request at the start of buffer (length bytes,
// a NUL is written at buffer[length]); 0 while incomplete or when refused
// (then *refusal, when given, says why).
uint32_t HttpRequestComplete(char* buffer, uint32_t length, RequestRefusal* refusal);

// Seconds a client connection may wait for its next request: KeepAliveToClient,
// cut down when many threads run (the 32-bit profile); 0 ends the connection
// after the current request.
uint32_t ClientKeepAliveTime();
