// Chunked transfer coding as the proxy meets it: completion of a client's
// chunked request body (HttpChunkComplete1), removal of the framing in place
// (HttpChunkStrip1, for de-chunked request bodies and compiled responses) and
// a streaming decoder that follows a server's chunked response as it arrives
// (ChunkDecoder, for the response relay and the gzip chunker). Pure code on
// the caller's buffers: any thread, no locks (debug lines take LogLock).
#pragma once
#include <cstddef>
#include <cstdint>

// Chunk sizes from this value on cannot be honoured: wrong framing.
inline constexpr uint64_t kProxyChunkSizeLimit = UINT32_MAX;

// Where a resumable HttpChunkComplete1 goes on: the offset of the first chunk
// not yet seen whole (0: after the header block). Once the body is complete,
// trailer is the offset of its trailer lines (0 when it has none).
struct RequestChunkScan {
  uint32_t next = 0;
  uint32_t trailer = 0;
};

// Length of message (length bytes, header block first) once its chunked body
// has ended with the zero-size chunk, any trailer lines and CR LF; 0 while it
// has not; length, with *error set, when the framing is wrong. Blanks and
// control characters before a size line are passed over. Writes a NUL at
// message[length].
uint32_t HttpChunkComplete1(char* message, uint32_t length, int* error);

// HttpChunkComplete1 continued from scan: each chunk is looked at once however
// often it is called while the body arrives.
uint32_t HttpChunkComplete1From(char* message, uint32_t length, RequestChunkScan* scan, int* error);

// Removes the chunk framing behind the header block in place and lowers
// *length; the data after the zero-size chunk (trailer) is dropped. -> 1 when
// the zero-size chunk was reached or an error was found (*error set), 0 when
// the body ends early. Bytes not yet decoded move down behind the decoded
// ones, so the message stays whole; a NUL follows the new end.
int HttpChunkStrip1(char* message, uint32_t* length, uint32_t* error);

// Follows a chunked body byte by byte as it arrives. Size lines must start
// with a hex digit; the two bytes after each chunk's data are taken as its
// CR LF (a mismatch is noted and the walk goes on); after the zero-size chunk
// a CR LF ends the body and anything else is a trailer, which this decoder
// does not follow (the body then ends only when the server closes).
class ChunkDecoder {
 public:
  enum class Result {
    kMore,      // every byte fed was taken; the body goes on
    kComplete,  // the body ended; *used tells where
    kTrailer,   // a trailer follows the zero-size chunk
    kBroken,    // a size line that is no hex number (or too large)
  };

  // Takes bytes of the body. on_data(context, data, size) is called for each
  // run of chunk data among them. *used is the number of bytes taken: all of
  // them unless the body ended (kComplete) or broke (kBroken: up to the bad
  // byte). After kComplete, kTrailer or kBroken further calls take nothing.
  Result Feed(const char* bytes, size_t size, size_t* used,
              void (*on_data)(void* context, const char* data, size_t size), void* context);

  // A chunk was not followed by CR LF.
  bool error_noted() const { return error_noted_; }
  // The byte at which the decoder broke and the two after it, for the debug
  // line (only after kBroken; 0 for bytes that had not arrived).
  const unsigned char* bad_bytes() const { return bad_; }

 private:
  enum class State { kSizeStart, kSize, kLine, kData, kDataCR, kDataLF, kLastCR, kLastLF, kDone, kTrailer, kBroken };
  State state_ = State::kSizeStart;
  uint64_t size_ = 0;
  bool error_noted_ = false;
  unsigned char bad_[3] = {0, 0, 0};
};
