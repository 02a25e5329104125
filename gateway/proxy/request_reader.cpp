// Request reader of the proxy's client connections. Runs on the connection
// thread that owns the socket; no shared state but the test seam of the limits
// (an atomic snapshot). A wait is one poll of at most 10 s (the stop shuts the
// receiving side down, which wakes it; StopFlag is looked at after it); each
// receive takes what the socket reports pending, bounded so that a request
// never holds more than its caps allow.
#include "gateway/proxy/request_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "gateway/core/heap.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/profile.h"
#include "gateway/core/stats.h"
#include "gateway/core/text_util.h"
#include "gateway/core/thread_registry.h"
#include "gateway/proxy/chunked_body.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/proxy_settings.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/shared_slot.h"

namespace {

plat::SharedSlot<const ReaderLimits> limits_for_test;

// A Content-Length above this cannot be honoured.
constexpr uint64_t kContentLengthMax = 4294967294ull;
// Bytes a buffer may hold before its header block is known (an ICAP header
// and its encapsulated header, each within kProxyHeaderMax).
constexpr uint64_t kReadLimitBeforeHeader = 2ull * kProxyHeaderMax;
// Bytes of following requests read along with a request at most.
constexpr uint64_t kPipelineReadMax = 2ull * kProxyHeaderMax;


// True when [from, upto) of m holds a control byte other than HTAB, LF and
// the CR of a CR LF: NUL, a CR not followed by LF, VT, FF, ESC, DEL and the
// others (no field value may hold them; bytes 0x80 to 0xFF may stand). A CR
// at the end of the data that has arrived may still get its LF: it counts
// only when more_follows is false.
bool HasBadHeaderByte(const char* m, uint32_t from, uint32_t upto, bool more_follows) {
  if (upto <= from) return false;
  for (uint32_t i = from; i < upto; ++i) {
    const unsigned char c = static_cast<unsigned char>(m[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
  }
  for (const char* cr = static_cast<const char*>(std::memchr(m + from, '\r', upto - from)); cr != nullptr;) {
    const uint32_t at = static_cast<uint32_t>(cr - m);
    if (at + 1 >= upto) return !more_follows;
    if (m[at + 1] != '\n') return true;
    cr = static_cast<const char*>(std::memchr(m + at + 2, '\r', upto - at - 2));
  }
  return false;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (IsBlank(v.front()))) v.remove_prefix(1);
  while (!v.empty() && (IsBlank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// What the header lines say about the body, or false when they could be read
// in two ways: blanks between a name and its colon, a folded or malformed
// Content-Length or Transfer-Encoding, differing lengths, a coding other than
// exactly "chunked" or more than one Transfer-Encoding line.
struct Framing {
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
};

bool ReadFraming(std::string_view head, Framing* framing) {
  size_t pos = head.find('\n');
  if (pos == std::string_view::npos) return true;
  ++pos;  // the start line is not a header
  bool framing_line = false;
  int codings = 0;
  while (pos < head.size()) {
    size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) lf = head.size();
    std::string_view line = head.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header block
    if (IsBlank(line.front())) {
      if (framing_line) return false;  // a folded length or coding
      continue;
    }
    framing_line = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (IsBlank(line[colon - 1])) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (plat::EqualsNoCase(name, "Content-Length")) {
      framing_line = true;
      if (value.empty()) return false;
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > kContentLengthMax) return false;
      }
      if (framing->has_length && framing->length != n) return false;
      framing->has_length = true;
      framing->length = n;
    } else if (plat::EqualsNoCase(name, "Transfer-Encoding")) {
      framing_line = true;
      if (++codings > 1 || !plat::EqualsNoCase(value, "chunked")) return false;
      framing->chunked = true;
    }
  }
  return true;
}

// Follows one request as its bytes arrive: the end of the header block is
// searched from where the last search stopped, the framing is read once, and
// a chunked body is scanned chunk by chunk.
class RequestFramer {
 public:
  // -> the length of the complete request, 0 while incomplete or when refused
  // (*refusal set).
  uint32_t Examine(char* m, uint32_t len, RequestRefusal* refusal) {
    *refusal = RequestRefusal::kNone;
    m[len] = '\0';
    if (!header_done_ && !ReadHeader(m, len, refusal)) return 0;
    if (icap_) {
      if (!icap_body_) return header_;
      return Chunked(m, len, RequestRefusal::kIcapBadRequest, refusal);
    }
    if (chunked_) return Chunked(m, len, RequestRefusal::kUnsupported, refusal);
    return len >= total_ ? static_cast<uint32_t>(total_) : 0;
  }

  // How many bytes the buffer may hold for this request and those after it.
  uint64_t ReadLimit() const {
    if (!header_done_) return kReadLimitBeforeHeader;
    if (icap_ || chunked_) return header_ + kRequestBodyMax + kPipelineReadMax;
    return total_ + kPipelineReadMax;
  }

  bool header_done() const { return header_done_; }
  bool chunked() const { return chunked_; }
  // Where the trailer lines of a complete chunked body begin (0: none).
  uint32_t trailer() const { return scan_.trailer; }
  bool has_length() const { return has_length_; }

 private:
  bool ReadHeader(char* m, uint32_t len, RequestRefusal* refusal) {
    if (end_ == 0) {
      const uint32_t from = searched_;
      // A NUL inside the header block would cut it short for some readers,
      // a CR without its LF ends a line for some servers but not here, and
      // other control bytes (VT, FF) are white space or line ends to some:
      // the servers behind would see headers the gateway never saw.
      const uint32_t end = FindEnd(m, from, len);
      const uint32_t upto = end != 0 ? end : len;
      if (HasBadHeaderByte(m, from, upto, end == 0)) {
        *refusal = IsIcapMessage(m) ? RequestRefusal::kIcapBadRequest : RequestRefusal::kUnsupported;
        return false;
      }
      if (end == 0) {
        searched_ = len > 2 ? len - 2 : 0;
        if (len >= kProxyHeaderMax) *refusal = RequestRefusal::kHeaderTooLarge;
        return false;
      }
      if (end > kProxyHeaderMax) {
        *refusal = RequestRefusal::kHeaderTooLarge;
        return false;
      }
      end_ = end;
      icap_ = IsIcapMessage(m) != 0;
    }
    if (icap_) {
      uint32_t offset = 0;
      const IcapOffset kind = IcapBodyOffset(m, &offset);
      if (kind == IcapOffset::kBad) {
        *refusal = RequestRefusal::kIcapBadRequest;
        return false;
      }
      header_ = end_ + (kind == IcapOffset::kSet ? offset : 0);
      if (len < header_) return false;  // the encapsulated header is still to come
      if (HasBadHeaderByte(m, end_, header_, false)) {
        *refusal = RequestRefusal::kIcapBadRequest;
        return false;
      }
      char encapsulated[500];
      HttpGetHeader(m, "Encapsulated:", encapsulated, sizeof encapsulated);
      icap_body_ = StrIStr(encapsulated, "req-body=") != nullptr || StrIStr(encapsulated, "res-body=") != nullptr;
      header_done_ = true;
      return true;
    }
    Framing framing;
    if (!ReadFraming(std::string_view(m, end_), &framing)) {
      *refusal = RequestRefusal::kUnsupported;
      return false;
    }
    header_ = end_;
    chunked_ = framing.chunked;
    has_length_ = framing.has_length;
    if (!chunked_) {
      if (framing.length > kRequestBodyMax) {
        *refusal = RequestRefusal::kBodyTooLarge;
        return false;
      }
      total_ = header_ + framing.length;
    }
    header_done_ = true;
    return true;
  }

  uint32_t Chunked(char* m, uint32_t len, RequestRefusal bad, RequestRefusal* refusal) {
    int error = 0;
    const uint32_t complete = HttpChunkComplete1From(m, len, &scan_, &error);
    if (error) {
      *refusal = bad;
      return 0;
    }
    if (complete == 0 && len - header_ > kRequestBodyMax) *refusal = RequestRefusal::kBodyTooLarge;
    return complete;
  }

  // The end of the first empty line at or after from, 0 when none yet.
  static uint32_t FindEnd(const char* m, uint32_t from, uint32_t len) {
    for (uint32_t i = from; i < len;) {
      const void* lf = std::memchr(m + i, '\n', len - i);
      if (!lf) return 0;
      const uint32_t at = static_cast<uint32_t>(static_cast<const char*>(lf) - m);
      if (at + 1 < len && m[at + 1] == '\n') return at + 2;
      if (at + 2 < len && m[at + 1] == '\r' && m[at + 2] == '\n') return at + 3;
      i = at + 1;
    }
    return 0;
  }

  uint32_t searched_ = 0;
  uint32_t end_ = 0;
  bool header_done_ = false;
  bool icap_ = false;
  bool icap_body_ = false;
  bool chunked_ = false;
  bool has_length_ = false;
  uint32_t header_ = 0;
  uint64_t total_ = 0;
  RequestChunkScan scan_;
};

// Drops the leading bytes of value 32 or less from buf (len bytes).
uint32_t DropLeadingBlanks(char* buf, uint32_t len) {
  uint32_t skip = 0;
  while (skip < len && static_cast<unsigned char>(buf[skip]) <= 32) ++skip;
  if (skip == 0) return len;
  std::memmove(buf, buf + skip, len - skip);
  buf[len - skip] = '\0';
  return len - skip;
}

// Strips the chunked framing of a complete request and gives it a
// Content-Length; a request whose framing cannot be stripped stays as it is.
void DeChunk(char** buf, uint32_t* len, uint32_t* capacity) {
  uint32_t error = 0;
  uint32_t length = *len;
  HttpChunkStrip1(*buf, &length, &error);
  if (error) return;
  *len = length;
  DeleteHeader("Transfer-encoding:", *buf, len);
  DeleteHeader("Content-length:", *buf, len);
  char line[64];
  snprintf(line, sizeof line, "Content-Length: %u", static_cast<unsigned>(*len - HttpMessageHeaderLength(*buf)));
  InsertHeader(line, buf, len, capacity);
}

}  // namespace

ReaderLimits CurrentReaderLimits() {
  const std::shared_ptr<const ReaderLimits> test = limits_for_test.load();
  return test ? *test : ReaderLimits{};
}

void SetReaderLimitsForTest(const ReaderLimits* limits) {
  limits_for_test.store(limits ? std::make_shared<const ReaderLimits>(*limits) : nullptr);
}

uint32_t ClientKeepAliveTime() {
  const uint32_t keep = ProxySettingsNow()->KeepAliveToClient;
  if (kProfile == Profile::P64) return keep;
  const uint32_t threads = ActiveThreadCount.load();
  auto cut = [keep](uint32_t most) { return keep < most ? keep : most; };
  if (threads > 4000) return 0;
  if (threads > 3500) return cut(10);
  if (threads > 3000) return cut(15);
  if (threads > 2500) return cut(20);
  if (threads > 2000) return cut(30);
  return keep;
}

uint32_t HttpRequestComplete(char* buffer, uint32_t length, RequestRefusal* refusal) {
  RequestRefusal why = RequestRefusal::kNone;
  RequestFramer framer;
  const uint32_t complete = buffer ? framer.Examine(buffer, length, &why) : 0;
  if (refusal) *refusal = why;
  return complete;
}

int ReadHttpRequest(int sock, char** request, uint32_t* length, char** pipeline, uint32_t* pipeline_length,
                    RequestRefusal* refusal) {
  if (refusal) *refusal = RequestRefusal::kNone;
  *request = nullptr;
  *length = 0;
  const ReaderLimits limits = CurrentReaderLimits();
  const uint32_t held = (pipeline && *pipeline) ? *pipeline_length : 0;
  uint32_t capacity = held + 16 > kRequestBufferMin ? held + 16 : kRequestBufferMin;
  char* buf = static_cast<char*>(GWmalloc(capacity));
  if (!buf) return 0;
  uint32_t len = 0;
  if (pipeline && *pipeline) {
    DebugLogf("%u bytes read from HTTP proxy socket pipeline", held);
    std::memcpy(buf, *pipeline, held);
    GWfree(*pipeline);
    *pipeline = nullptr;
    *pipeline_length = 0;
    len = DropLeadingBlanks(buf, held);
  }
  buf[len] = '\0';

  RequestFramer framer;
  RequestRefusal why = RequestRefusal::kNone;
  uint32_t complete = 0;
  uint32_t last_data = plat::TickMs();
  uint32_t first_byte = last_data;  // meaningful once len > 0
  bool running = StopFlag.load() == 0;
  while (running) {
    complete = framer.Examine(buf, len, &why);
    if (complete != 0 || why != RequestRefusal::kNone) break;
    const uint32_t now = plat::TickMs();
    uint32_t wait_left;
    if (len > 0) {
      const uint32_t silent = now - last_data;
      if (silent > limits.data_wait_ms) break;
      wait_left = limits.data_wait_ms - silent;
      if (!framer.header_done()) {
        const uint32_t since_first = now - first_byte;
        if (since_first > limits.header_deadline_ms) break;
        if (limits.header_deadline_ms - since_first < wait_left) wait_left = limits.header_deadline_ms - since_first;
      }
    } else {
      const uint64_t keep_ms = static_cast<uint64_t>(ClientKeepAliveTime()) * 1000;
      const uint32_t idle = keep_ms < limits.first_byte_min_ms ? limits.first_byte_min_ms
                            : keep_ms > UINT32_MAX            ? UINT32_MAX
                                                              : static_cast<uint32_t>(keep_ms);
      const uint32_t silent = now - last_data;
      if (silent > idle) break;
      wait_left = idle - silent;
    }
    const uint32_t step = wait_left < limits.poll_step_ms ? wait_left + 1 : limits.poll_step_ms;
    pollfd p{sock, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(step));
    if (StopFlag.load() != 0) break;  // the stop's wake: the socket is not read
    if (ready < 0 && errno != EINTR) {
      DebugLogf("Error %lu from Winsock:select", static_cast<unsigned long>(errno));
      break;
    }
    if (ready > 0) {
      int pending = 0;
      if (ioctl(sock, FIONREAD, &pending) != 0) {
        DebugLogf("Error %lu from Winsock:ioctlsocket", static_cast<unsigned long>(errno));
        break;
      }
      if (pending <= 0) {
        WriteDebugLog("Winsock:ioctlsocket reports end of socket");
        break;
      }
      uint64_t want = static_cast<uint64_t>(pending);
      const uint64_t limit = framer.ReadLimit();
      if (len + want > limit) want = limit > len ? limit - len : 1;
      if (len + want + 16 > capacity) {
        uint64_t grown = static_cast<uint64_t>(capacity) + capacity / 2;
        if (grown < len + want + 16) grown = len + want + 16;
        if (grown > UINT32_MAX - 256) grown = UINT32_MAX - 256;
        void* block = GWrealloc(buf, static_cast<size_t>(grown));
        if (!block) {
          WriteDebugLog("Memory allocation error");
          return 0;  // GWrealloc has freed the old block
        }
        buf = static_cast<char*>(block);
        capacity = static_cast<uint32_t>(grown);
      }
      ssize_t got;
      do {
        got = recv(sock, buf + len, static_cast<size_t>(want), 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        DebugLogf("Error %lu from Winsock:recv", static_cast<unsigned long>(errno));
        break;
      }
      if (got == 0) break;
      StatsBytesIn(static_cast<uint32_t>(got));
      last_data = plat::TickMs();
      const bool was_empty = len == 0;
      len += static_cast<uint32_t>(got);
      buf[len] = '\0';
      if (was_empty) {
        len = DropLeadingBlanks(buf, len);
        first_byte = last_data;
      }
    }
    if (StopFlag.load() != 0) {
      running = false;
      break;
    }
  }
  if (complete == 0 && why == RequestRefusal::kNone) complete = framer.Examine(buf, len, &why);
  if (why != RequestRefusal::kNone) {
    DebugLogf("Received %u bytes - request refused", len);
    GWfree(buf);
    if (refusal) *refusal = why;
    return 0;
  }
  if (complete == 0) {
    if (len > 0) {
      DebugLogf("Received %u bytes - incomplete HTTP request", len);
      DebugLogRequest(buf, len);
    }
    GWfree(buf);
    return 0;
  }
  if (len > complete && pipeline && pipeline_length) {
    const uint32_t surplus = len - complete;
    char* rest = static_cast<char*>(GWmalloc(surplus));
    if (rest) {
      std::memcpy(rest, buf + complete, surplus);
      *pipeline = rest;
      *pipeline_length = surplus;
      DebugLogf("%u bytes written to HTTP proxy socket pipeline", surplus);
    }
  }
  len = complete;
  if (framer.trailer() != 0 && framer.trailer() + 2 <= len) {
    // Trailer fields are not forwarded: the body ends after its last chunk.
    DebugLogf("Chunked request trailer of %u bytes dropped", len - framer.trailer() - 2);
    len = framer.trailer();
    buf[len++] = '\r';
    buf[len++] = '\n';
  }
  buf[len] = '\0';
  if (!IsIcapMessage(buf) && framer.chunked()) {
    if (ProxySettingsNow()->DeChunkPost) {
      DeChunk(&buf, &len, &capacity);
    } else if (framer.has_length()) {
      // Both framings: the chunked one is forwarded, so the length goes.
      DeleteHeader("Content-length:", buf, &len);
    }
  }
  *request = buf;
  *length = len;
  return 1;
}
