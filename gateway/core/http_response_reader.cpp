// HTTP response reader: one whole response per call, whatever its framing,
// from a plain socket or through the HTTPS layer. Waits are cut into slices of
// at most a second so that StopFlag ends a read at once, and the limit of
// 120 seconds counts from the last data received. Chunked bodies are scanned
// as they arrive, each chunk once. Any thread; no shared state apart from the
// test seam of the wait limit (an atomic); the debug log takes LogLock.
#include "gateway/core/http_response_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "gateway/core/heap.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/text_util.h"
#include "gateway/core/tls.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"

namespace {

std::atomic<uint32_t> wait_limit_for_test{0};

// Bytes asked for at most in one read, so a count never leaves int range.
constexpr size_t kReadMax = 1 << 20;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

unsigned ByteAt(const char* m, size_t length, size_t pos) {
  return pos < length ? static_cast<unsigned char>(m[pos]) : 0u;
}

enum class SizeLine { kOk, kBadStart, kBadSize, kIncomplete };

// Reads the chunk-size line at pos of m (length bytes): the size, and the
// offset just past the line's LF (chunk extensions are passed over). A size of
// kChunkSizeInvalid or more, or a line longer than kChunkLineMax, is kBadSize.
SizeLine ReadSizeLine(const char* m, size_t length, size_t pos, uint64_t* size, size_t* data) {
  if (pos >= length) return SizeLine::kIncomplete;
  if (!IsHex(m[pos])) return SizeLine::kBadStart;
  uint64_t value = 0;
  size_t p = pos;
  for (; p < length && IsHex(m[p]); ++p) {
    value = value * 16 + HexValue(m[p]);
    if (value >= kChunkSizeInvalid || p - pos >= kChunkLineMax) return SizeLine::kBadSize;
  }
  const size_t limit = length - pos > kChunkLineMax ? pos + kChunkLineMax : length;
  const void* lf = p < limit ? std::memchr(m + p, '\n', limit - p) : nullptr;
  if (!lf) return length - pos >= kChunkLineMax ? SizeLine::kBadSize : SizeLine::kIncomplete;
  *size = value;
  *data = static_cast<size_t>(static_cast<const char*>(lf) - m) + 1;
  return SizeLine::kOk;
}

// True when the header block head has a line that starts with name (any case).
bool HasHeaderLine(std::string_view head, std::string_view name) {
  for (size_t start = 0; start < head.size();) {
    if (head.size() - start >= name.size() && plat::EqualsNoCase(head.substr(start, name.size()), name)) return true;
    const size_t lf = head.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return false;
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (plat::EqualsNoCase(text.substr(i, word.size()), word)) return true;
  return false;
}

// One response being read: the buffer and what is known of its framing.
class ResponseReader {
 public:
  ResponseReader(SSLConnection* connection, int sock, int head)
      : connection_(connection), sock_(sock), head_(head != 0), max_(Settings()->MaxDownloadSize) {}

  size_t Run(char** response) {
    response_ = response;
    buf_ = static_cast<char*>(GWmalloc(kResponseBufferFirst));
    if (!buf_) return 0;
    capacity_ = kResponseBufferFirst;
    last_data_ = plat::TickMs();
    if (StopFlag.load() != 0) return Fail();
    for (;;) {
      if (plat::TickMs() - last_data_ > HttpWaitLimitMs()) return Fail();
      if (header_length_ == 0 && !ReadHeader()) return Fail();
      if (header_length_ != 0) {
        if (chunked_) {
          const size_t complete = HttpChunkCompleteFrom(buf_, received_, &scan_);
          if (complete != 0) {
            WriteDebugLog("HttpResponseWait:  Chunked response Ok");
            size_t length = complete;
            int error = 0;
            HttpChunkStrip(buf_, &length, &error);
            return Done(length);
          }
        } else if (has_length_ && received_ - header_length_ >= content_length_) {
          WriteDebugLog("HttpResponseWait:  Ok");
          return Done(received_);
        }
        if (status_ == 204 || status_ == 304) {
          WriteDebugLog("HttpResponseWait:  204 or 304 Response Ok");
          return Done(received_);
        }
        if (status_ >= 100 && status_ <= 199) {
          WriteDebugLog("HttpResponseWait:  100 Continue");
          DropInterim();
          continue;
        }
        if (head_) {
          WriteDebugLog("HttpResponseWait:  HEAD Ok");
          return Done(received_);
        }
      }
      if (max_ != 0 && received_ > max_) {
        WriteDebugLog("HttpResponseWait:  Response too large, exceeded MaxDownloadSize");
        return Fail();
      }

      // Decrypted bytes already waiting in the connection are read first: the
      // socket may have nothing more to show for them.
      int pending = connection_ ? SSLPendingData(connection_) : 0;
      size_t want = pending > 0 ? static_cast<size_t>(pending) : 0;
      if (want == 0) {
        const Wait wait = WaitForData();
        if (wait == Wait::kError) {
          WriteDebugLog("HttpResponseWait:  error from select");
          return Fail();
        }
        if (wait != Wait::kReadable) return Fail();
        int count = 0;
        if (ioctl(sock_, FIONREAD, &count) != 0) {
          WriteDebugLog("HttpResponseWait:  error from ioctlsocket");
          return Fail();
        }
        if (count > 0) {
          want = static_cast<size_t>(count);
        } else if (connection_ && (pending = SSLPendingData(connection_)) > 0) {
          WriteDebugLog("HttpResponseWait:  ioctlsocket indicates end of request, but SSLPendingData");
          want = static_cast<size_t>(pending);
        } else {
          WriteDebugLog("HttpResponseWait:  ioctlsocket indicates end of request");
          return PeerClosed();
        }
      }

      if (connection_ && want < static_cast<size_t>(kSSLReadMin)) want = kSSLReadMin;
      if (want > kReadMax) want = kReadMax;
      if (!Reserve(want)) return Fail();
      const long got = Read(want);
      if (got < 0) return Fail();
      if (got == 0) return PeerClosed();  // the end of the stream came with the read
      received_ += static_cast<size_t>(got);
      buf_[received_] = '\0';
      last_data_ = plat::TickMs();
      if (StopFlag.load() != 0) return Fail();
    }
  }

 private:
  enum class Wait { kReadable, kTimedOut, kStopped, kError };

  // Looks for the end of the header block and, once it is there, reads the
  // framing and the status. False when the response cannot be taken.
  bool ReadHeader() {
    const size_t length = HttpHeaderLength(buf_);
    if (length == 0 || length > received_) {
      // A header block without end within the limit is refused, not read on.
      return received_ < kHttpMaxHeaderBytes;
    }
    header_length_ = length;
    char encoding[1024];
    HttpGetHeader(buf_, "Transfer-encoding:", encoding, sizeof encoding);
    if (ContainsNoCase(encoding, "chunked")) {
      chunked_ = true;
    } else if (HasHeaderLine(std::string_view(buf_, length), "Content-Length:")) {
      has_length_ = true;
      content_length_ = HttpContentLength(buf_);
      if (content_length_ == kHttpContentLengthInvalid) return false;
      if (max_ != 0 && content_length_ > max_) {
        WriteDebugLog("HttpResponseWait:  Response too large, exceeded MaxDownloadSize");
        return false;
      }
    }
    status_ = HttpStatusCode(buf_, buf_ + length);
    return true;
  }

  // Removes an interim (1xx) header block from the front of the buffer.
  void DropInterim() {
    const size_t length = header_length_;
    std::memmove(buf_, buf_ + length, received_ - length);
    received_ -= length;
    std::memset(buf_ + received_, 0, length);
    header_length_ = 0;
    status_ = 0;
    content_length_ = 0;
    has_length_ = false;
    chunked_ = false;
    scan_ = ChunkScan{};
  }

  // Waits for the socket to become readable, in slices that look at StopFlag,
  // until the wait limit counted from the last data has passed.
  Wait WaitForData() const {
    for (;;) {
      if (StopFlag.load() != 0) return Wait::kStopped;
      const uint32_t limit = HttpWaitLimitMs();
      const uint32_t spent = plat::TickMs() - last_data_;
      if (spent >= limit) return Wait::kTimedOut;
      const uint32_t slice = limit - spent < kHttpWaitSliceMs ? limit - spent : kHttpWaitSliceMs;
      pollfd p{sock_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(slice));
      if (r > 0) return (p.revents & POLLNVAL) ? Wait::kError : Wait::kReadable;
      if (r < 0 && errno != EINTR) return Wait::kError;
    }
  }

  // Makes room for n more bytes and the NUL; false (block freed) when the
  // block cannot grow.
  bool Reserve(size_t n) {
    if (received_ + n + 1 <= capacity_) return true;
    size_t grown = capacity_ + capacity_ / 2;
    const size_t needed = received_ + n + kResponseBufferFirst;
    if (needed > grown) grown = needed;
    void* block = GWrealloc(buf_, grown);
    if (!block) {
      buf_ = nullptr;  // GWrealloc has freed it
      return false;
    }
    buf_ = static_cast<char*>(block);
    capacity_ = grown;
    return true;
  }

  // One read of at most n bytes -> count, 0 at the end of the stream, -1 on error.
  long Read(size_t n) {
    if (connection_) return SSLReadData(connection_, buf_ + received_, static_cast<int>(n));
    for (;;) {
      const ssize_t got = recv(sock_, buf_ + received_, n, 0);
      if (got >= 0) return static_cast<long>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking socket whose data went elsewhere: wait again.
        const Wait wait = WaitForData();
        if (wait == Wait::kReadable) continue;
      }
      return -1;
    }
  }

  // The peer has closed: a complete header block without Content-Length makes
  // a response delimited by the close.
  size_t PeerClosed() {
    if (header_length_ != 0 && !has_length_) return Done(received_);
    return Fail();
  }

  size_t Done(size_t length) {
    buf_[length] = '\0';
    *response_ = buf_;
    return length;
  }

  size_t Fail() {
    DebugLogf("HttpResponseWait:  Expected %zu bytes, got %zu bytes", header_length_ + content_length_, received_);
    if (buf_) {
      if (DebugOn()) {
        const size_t shown = received_ < kFailureDumpMax ? received_ : kFailureDumpMax;
        WriteDebugLog(EscapeControlBytes(std::string_view(buf_, strnlen(buf_, shown))).c_str());
      }
      GWfree(buf_);
      buf_ = nullptr;
    }
    *response_ = nullptr;
    return 0;
  }

  SSLConnection* connection_;
  int sock_;
  bool head_;
  uint64_t max_;
  char** response_ = nullptr;
  char* buf_ = nullptr;
  size_t capacity_ = 0;
  size_t received_ = 0;
  size_t header_length_ = 0;
  uint16_t status_ = 0;
  size_t content_length_ = 0;
  bool has_length_ = false;
  bool chunked_ = false;
  ChunkScan scan_;
  uint32_t last_data_ = 0;
};

}  // namespace

uint32_t HttpWaitLimitMs() {
  const uint32_t test = wait_limit_for_test.load();
  return test != 0 ? test : kHttpWaitLimitMs;
}

void SetHttpWaitLimitForTest(uint32_t ms) { wait_limit_for_test.store(ms); }

size_t HttpChunkCompleteFrom(const char* m, size_t length, ChunkScan* scan) {
  if (!m || !scan) return 0;
  const size_t header = HttpHeaderLength(m);
  if (header == 0 || header > length) return 0;
  size_t pos = scan->next < header ? header : scan->next;
  bool last = false;
  size_t after_last = 0;
  while (pos < length) {
    uint64_t size = 0;
    size_t data = 0;
    const SizeLine line = ReadSizeLine(m, length, pos, &size, &data);
    if (line == SizeLine::kBadStart) {
      DebugLogf("HttpChunkComplete:  Invalid character in chunked length field:  %02X %02X %02X", ByteAt(m, length, pos),
                ByteAt(m, length, pos + 1), ByteAt(m, length, pos + 2));
      scan->error = 1;
      break;
    }
    if (line == SizeLine::kBadSize) {
      scan->error = 1;
      break;
    }
    if (line == SizeLine::kIncomplete) break;
    if (size == 0) {
      last = true;
      after_last = data;
      break;
    }
    const size_t end = data + static_cast<size_t>(size);
    if (end >= length) break;  // the data has not all arrived
    if (m[end] != '\r' || (end + 1 < length && m[end + 1] != '\n')) scan->error = 1;
    if (end + 2 > length) break;  // its LF is still to come
    pos = end + 2;
    scan->next = pos;
  }
  if (scan->error) {
    if (pos < length) WriteDebugLog("HttpChunkComplete:  Invalid length in chunked HTTP response");
    return length;
  }
  if (last && after_last + 1 < length && m[after_last] == '\r' && m[after_last + 1] == '\n') return after_last + 2;
  return 0;
}

size_t HttpChunkComplete(const char* message, size_t length, int* error) {
  ChunkScan scan;
  const size_t result = HttpChunkCompleteFrom(message, length, &scan);
  if (scan.error && error) *error = 1;
  return result;
}

int HttpChunkStrip(char* m, size_t* length, int* error) {
  if (!m || !length) return 0;
  const size_t total = *length;
  const size_t header = HttpHeaderLength(m);
  if (header == 0 || header > total) return 0;
  // Chunk data moves down from read to write; whatever follows the last
  // chunk handled moves down with it, so the message stays whole.
  size_t read = header;
  size_t write = header;
  bool zero = false;
  int done = 0;
  for (;;) {
    uint64_t size = 0;
    size_t data = 0;
    const SizeLine line = ReadSizeLine(m, total, read, &size, &data);
    if (line == SizeLine::kBadStart) {
      DebugLogf("HttpChunkStrip:  Invalid character in chunked length field:  %02X %02X %02X", ByteAt(m, total, read),
                ByteAt(m, total, read + 1), ByteAt(m, total, read + 2));
      if (error) *error = 1;
      done = 1;
      break;
    }
    if (line == SizeLine::kBadSize) {
      if (error) *error = 1;
      done = 1;
      break;
    }
    if (line == SizeLine::kIncomplete) break;
    if (size == 0) {
      zero = true;
      done = 1;
      break;
    }
    const size_t end = data + static_cast<size_t>(size);
    if (end + 2 > total) break;  // cut short: the data or its CR LF is still to come
    if (m[end] != '\r' || m[end + 1] != '\n') {
      if (error) *error = 1;
      done = 1;
      break;
    }
    std::memmove(m + write, m + data, end - data);
    write += end - data;
    read = end + 2;
  }
  size_t result = write;
  if (!zero) {
    std::memmove(m + write, m + read, total - read);
    result = write + (total - read);
  }
  if (result < total) m[result] = '\0';
  *length = result;
  return done;
}

int SocketAlive(int sock) {
  if (sock < 0) return 0;
  pollfd p{sock, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return 0;
  if (r == 0) return 1;
  if (p.revents & (POLLERR | POLLNVAL)) return 0;
  int count = 0;
  if (ioctl(sock, FIONREAD, &count) != 0) return 0;
  return count > 0 ? 1 : 0;
}

size_t HttpResponseWait(SSLConnection* connection, int sock, char** response, int head) {
  if (!response) return 0;
  *response = nullptr;
  ResponseReader reader(connection, sock, head);
  return reader.Run(response);
}
