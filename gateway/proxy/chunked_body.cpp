// Chunked bodies of requests and responses. Runs on connection threads; no
// shared state. Every read stays below the caller's length, sizes are held in
// 64 bits and refused from kProxyChunkSizeLimit on, so no offset can wrap.
#include "gateway/proxy/chunked_body.h"

#include <cstring>

#include "gateway/core/logs.h"
#include "gateway/proxy/message_util.h"

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a byte that IsHex accepts: anything not a digit or 'a' to 'f' is read as 'A' to 'F', so
// 'c' and 'C' both give 12.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Gives 0 past the end, so the debug lines can always print three bytes even when the bad byte is
// the last one.
unsigned ByteAt(const char* m, uint64_t length, uint64_t pos) {
  return pos < length ? static_cast<unsigned char>(m[pos]) : 0u;
}

// NUL (0) is not included, so a NUL inside the body is never passed over and reaches the hex
// check.
bool IsSpaceOrControl(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return b >= 1 && b <= 32;
}

enum class SizeLine { kOk, kIncomplete, kTooLarge };

// Reads the hex size at pos (a hex digit is there) and finds the end of its
// line: *data is the offset after the LF.
SizeLine ReadSize(const char* m, uint64_t length, uint64_t pos, uint64_t* size, uint64_t* data) {
  // The limit is checked after each digit, so value stays below 2^32 before the next multiply by
  // 16 and the 64-bit sum cannot wrap.
  uint64_t value = 0;
  uint64_t p = pos;
  for (; p < length && IsHex(m[p]); ++p) {
    value = value * 16 + HexValue(m[p]);
    if (value >= kProxyChunkSizeLimit) return SizeLine::kTooLarge;
  }
  // Whatever follows the digits on the size line (a CR or a ';' extension) is skipped by looking
  // only for the LF; for "1a\r\n" at offset 100, size is 26 and data is 104.
  const void* lf = p < length ? std::memchr(m + p, '\n', length - p) : nullptr;
  if (!lf) return SizeLine::kIncomplete;
  *size = value;
  *data = static_cast<uint64_t>(static_cast<const char*>(lf) - m) + 1;
  return SizeLine::kOk;
}

}  // namespace

uint32_t HttpChunkComplete1From(char* m, uint32_t length, RequestChunkScan* scan, int* error) {
  int err = 0;
  if (error) *error = 0;
  if (!m) return 0;
  // The caller's buffer must hold length + 1 bytes.
  m[length] = '\0';
  const uint32_t header = HttpMessageHeaderLength(m);
  // With no body byte after the header block there is nothing to scan yet, so the answer is 0.
  if (header == 0 || header >= length) return 0;
  uint64_t pos = scan && scan->next > header ? scan->next : header;
  uint64_t after_last = 0;
  bool last = false;
  for (;;) {
    while (pos < length && IsSpaceOrControl(m[pos])) ++pos;
    if (pos >= length) return 0;
    if (!IsHex(m[pos])) {
      DebugLogf("HttpChunkComplete1:  Invalid character in chunked length field:  %02X %02X %02X", ByteAt(m, length, pos),
                ByteAt(m, length, pos + 1), ByteAt(m, length, pos + 2));
      err = 1;
      break;
    }
    uint64_t size = 0;
    uint64_t data = 0;
    const SizeLine line = ReadSize(m, length, pos, &size, &data);
    if (line == SizeLine::kTooLarge) {
      WriteDebugLog("HttpChunkComplete1:  Invalid length in chunked HTTP response");
      err = 1;
      break;
    }
    // A size line whose LF has not arrived yet means the body is still coming.
    if (line == SizeLine::kIncomplete) return 0;
    if (size == 0) {
      last = true;
      after_last = data;
      break;
    }
    const uint64_t end = data + size;
    // With data 10 and size 5, end is 15 and bytes 15 and 16 must be present, so length must be at
    // least 17 before the CR LF is checked.
    if (end + 1 >= length) return 0;  // the data, or its CR LF, is still to come
    // Both bytes are checked before giving up, so each wrong one gets its own debug line.
    if (m[end] != '\r') {
      DebugLogf("HttpChunkComplete1:  Expected 0D, got %02X", ByteAt(m, length, end));
      err = 1;
    }
    if (m[end + 1] != '\n') {
      DebugLogf("HttpChunkComplete1:  Expected 0A, got %02X", ByteAt(m, length, end + 1));
      err = 1;
    }
    if (err) {
      WriteDebugLog("HttpChunkComplete1:  Invalid length in chunked HTTP response");
      break;
    }
    pos = end + 2;
    // The scan point only moves past chunks whose CR LF was verified, so a resumed call always
    // starts at a size line.
    if (scan) scan->next = static_cast<uint32_t>(pos);
  }
  if (err) {
    if (error) *error = 1;
    return length;
  }
  if (!last) return 0;
  // Trailer lines may follow the zero-size chunk; the body ends with the
  // first empty line.
  uint64_t line = after_last;
  // Each pass starts at a line start; a CR LF there is the empty line that ends the body,
  // otherwise the walk jumps past the line's LF.
  while (line + 1 < length) {
    if (m[line] == '\r' && m[line + 1] == '\n') {
      // A trailer offset is kept only when at least one line came before the empty line.
      if (scan) scan->trailer = line > after_last ? static_cast<uint32_t>(after_last) : 0;
      DebugLogf("HttpChunkComplete1:  Complete with %u bytes", static_cast<unsigned>(line + 2));
      return static_cast<uint32_t>(line + 2);
    }
    const void* lf = std::memchr(m + line, '\n', length - line);
    // The last line has no LF yet: the trailer is still arriving.
    if (!lf) break;
    line = static_cast<uint64_t>(static_cast<const char*>(lf) - m) + 1;
  }
  // Trailer lines are read again while they arrive: they get the room of a
  // header block and no more.
  if (length - after_last > kProxyHeaderMax) {
    WriteDebugLog("HttpChunkComplete1:  Trailer too long in chunked HTTP request");
    if (error) *error = 1;
    return length;
  }
  return 0;
}

uint32_t HttpChunkComplete1(char* message, uint32_t length, int* error) {
  RequestChunkScan scan;
  return HttpChunkComplete1From(message, length, &scan, error);
}

// Uses two cursors: read walks the framed body, write marks the end of the decoded data. Write
// never passes read, because each chunk's size line and CR LF are dropped.
int HttpChunkStrip1(char* m, uint32_t* length, uint32_t* error) {
  if (error) *error = 0;
  if (!m || !length) return 0;
  const uint64_t total = *length;
  const uint64_t header = HttpMessageHeaderLength(m);
  if (header == 0 || header >= total) return 0;
  uint64_t read = header;
  uint64_t write = header;
  int result = 0;
  bool zero = false;
  for (;;) {
    while (read < total && IsSpaceOrControl(m[read])) ++read;
    if (read >= total) break;
    if (!IsHex(m[read])) {
      DebugLogf("HttpChunkStrip:  Invalid character in chunked length field:  %02X %02X %02X", ByteAt(m, total, read),
                ByteAt(m, total, read + 1), ByteAt(m, total, read + 2));
      if (error) *error = 1;
      result = 1;
      break;
    }
    uint64_t size = 0;
    uint64_t data = 0;
    const SizeLine line = ReadSize(m, total, read, &size, &data);
    if (line == SizeLine::kTooLarge) {
      if (error) *error = 1;
      result = 1;
      break;
    }
    // An unfinished size line ends the walk with result 0, and its bytes are kept as the undecoded
    // tail.
    if (line == SizeLine::kIncomplete) break;
    const uint64_t end = data + size;
    if (end + 2 > total) break;  // the data runs past the end
    if (m[end] != '\r' || m[end + 1] != '\n') {
      if (error) *error = 1;
      result = 1;
      break;
    }
    // The source and destination can overlap, so the data is moved with memmove rather than copied
    // with memcpy.
    std::memmove(m + write, m + data, size);
    write += size;
    read = end + 2;
    if (size == 0) {
      zero = true;
      result = 1;
      break;
    }
  }
  uint64_t new_length = write;
  // After an error or an early end, the unread bytes are moved down behind the decoded ones; after
  // the zero-size chunk they are dropped.
  if (!zero) {
    std::memmove(m + write, m + read, total - read);
    new_length = write + (total - read);
  }
  // new_length is never above total, so with the caller's extra byte this write stays inside the
  // buffer.
  m[new_length] = '\0';
  *length = static_cast<uint32_t>(new_length);
  return result;
}

// On each pass the loop either takes bytes or only changes state; kSizeStart leaves i on the first
// digit so that kSize reads it.
ChunkDecoder::Result ChunkDecoder::Feed(const char* bytes, size_t size, size_t* used,
                                        void (*on_data)(void*, const char*, size_t), void* context) {
  size_t i = 0;
  Result result = Result::kMore;
  while (i < size && result == Result::kMore) {
    const char c = bytes[i];
    switch (state_) {
      case State::kSizeStart:
        if (!IsHex(c)) {
          // The bad byte and the two after it are kept, with 0 for any that lie past this call's
          // bytes.
          for (size_t k = 0; k < 3; ++k) bad_[k] = i + k < size ? static_cast<unsigned char>(bytes[i + k]) : 0;
          state_ = State::kBroken;
          result = Result::kBroken;
          continue;
        }
        size_ = 0;
        state_ = State::kSize;
        continue;  // the digit is read in kSize
      case State::kSize:
        if (IsHex(c)) {
          size_ = size_ * 16 + HexValue(c);
          if (size_ >= kProxyChunkSizeLimit) {
            for (size_t k = 0; k < 3; ++k) bad_[k] = i + k < size ? static_cast<unsigned char>(bytes[i + k]) : 0;
            state_ = State::kBroken;
            result = Result::kBroken;
            continue;
          }
          ++i;
          continue;
        }
        // Any byte that is not hex ends the number; kLine then takes every byte up to and
        // including the LF.
        state_ = State::kLine;
        continue;
      case State::kLine:
        ++i;
        if (c == '\n') state_ = size_ == 0 ? State::kLastCR : State::kData;
        continue;
      case State::kData: {
        // Takes the smaller of the bytes left in this call and the bytes left in the chunk; with
        // 60 left and size_ 200, it passes on 60 and leaves 140 still to come.
        const size_t run = size - i < size_ ? size - i : static_cast<size_t>(size_);
        if (on_data && run > 0) on_data(context, bytes + i, run);
        i += run;
        size_ -= run;
        if (size_ == 0) state_ = State::kDataCR;
        continue;
      }
      case State::kDataCR:
        // A wrong byte is still taken as the CR, so the walk stays in step with the sender's
        // length.
        if (c != '\r') error_noted_ = true;
        ++i;
        state_ = State::kDataLF;
        continue;
      case State::kDataLF:
        if (c != '\n') error_noted_ = true;
        ++i;
        state_ = State::kSizeStart;
        continue;
      case State::kLastCR:
        // The byte is not taken, so *used stops where the trailer begins.
        if (c != '\r') {
          state_ = State::kTrailer;
          result = Result::kTrailer;
          continue;
        }
        ++i;
        state_ = State::kLastLF;
        continue;
      case State::kLastLF:
        if (c != '\n') {
          state_ = State::kTrailer;
          result = Result::kTrailer;
          continue;
        }
        ++i;
        state_ = State::kDone;
        result = Result::kComplete;
        continue;
      // Each final state takes nothing and sets a result other than kMore, which ends the loop.
      case State::kDone:
        result = Result::kComplete;
        continue;
      case State::kTrailer:
        result = Result::kTrailer;
        continue;
      case State::kBroken:
        result = Result::kBroken;
        continue;
    }
  }
  // A call made in a final state, or one with size 0, never enters the loop, so its result is set
  // here from the state.
  if (result == Result::kMore) {
    if (state_ == State::kDone) result = Result::kComplete;
    if (state_ == State::kTrailer) result = Result::kTrailer;
    if (state_ == State::kBroken) result = Result::kBroken;
  }
  if (used) *used = i;
  return result;
}
