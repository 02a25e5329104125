// Response relay of the proxy. Runs on the connection thread that sent the
// request; no shared state (the settings are read as snapshots). The response
// is held in one GWmalloc buffer: passed on plainly or compressed, the bytes
// already handled are dropped from its front, so a long download holds only
// what is not yet sent; a response to compile is held whole. Offsets are
// counted from the start of the current response; a 1xx response hands the
// bytes behind it to the next one. End detection always follows the framing
// the server sent, also after the header was rewritten.
#include "gateway/proxy/response_relay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/socket.h>

#include "gateway/core/heap.h"
#include "gateway/core/http_response_reader.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/core/process_state.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/core/text_util.h"
#include "gateway/proxy/chunked_body.h"
#include "gateway/proxy/gzip_chunker.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/response_compile.h"
#include "gateway/proxy/socket_util.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kNoEnd = UINT64_MAX;
// Bytes received at most in one call, so a count always fits the buffer math.
constexpr size_t kReceiveMax = 1 << 20;
// The buffer is compacted once this many sent bytes lie at its front.
constexpr size_t kCompactAt = 65536;
constexpr size_t kHeaderValueSize = 1024;
// Declared bodies of this length or less are not compressed.
constexpr uint64_t kGzipMinLength = 768;
constexpr const char* kSizeRefusalText = "Response exceeds maximum size limit";

struct StatusSuffix {
  uint32_t status;
  const char* suffix;
};

constexpr StatusSuffix kSuffixes[] = {
    {400, " - Bad Request"},
    {402, " - Payment required"},
    {403, " - Forbidden"},
    {404, " - Page not found"},
    {405, " - Method not allowed"},
    {406, " - Not acceptable"},
    {407, " - Proxy authentication required"},
    {408, " - Request timeout"},
    {409, " - Conflict"},
    {410, " - Gone"},
    {411, " - Length required"},
    {412, " - Precondition failed"},
    {413, " - Request entity too large"},
    {414, " - Request URI too large"},
    {415, " - Unsupported media type"},
    {416, " - Requested range not satisfiable"},
    {417, " - Expectation failed"},
    {500, " - Internal server error"},
    {501, " - Not implemented"},
    {502, " - Bad gateway"},
    {503, " - Service unavailable"},
    {505, " - HTTP Version not supported"},
};

std::string HeaderValue(const char* message, const char* name) {
  char value[kHeaderValueSize];
  HttpGetHeader(message, name, value, sizeof value);
  return value;
}

bool HasHeaderLine(const char* message, uint32_t header_length, const char* name) {
  const size_t n = std::strlen(name);
  for (uint32_t pos = 0; pos < header_length;) {
    if (header_length - pos >= n && strncasecmp(message + pos, name, n) == 0) return true;
    const void* lf = std::memchr(message + pos, '\n', header_length - pos);
    if (!lf) break;
    pos = static_cast<uint32_t>(static_cast<const char*>(lf) - message) + 1;
  }
  return false;
}

class ResponseRelay {
 public:
  ResponseRelay(int server, int client, const char* request, const char* if_modified_since, uint32_t head,
                uint32_t client10, uint32_t* client_ka, uint32_t* server_ka, uint32_t* status, uint32_t* bytes,
                std::string* error_text)
      : server_(server),
        client_(client),
        request_(request ? request : ""),
        ims_(if_modified_since ? if_modified_since : ""),
        head_(head != 0),
        client10_(client10 != 0),
        client_ka_(client_ka),
        server_ka_(server_ka),
        status_(status),
        bytes_(bytes),
        error_text_(error_text) {}

  ~ResponseRelay() {
    GWfree(buf_);
    GWfree(pending_.data);
  }

  void Run() {
    *bytes_ = 0;
    *status_ = 504;
    if (!NewBuffer()) return;
    last_data_ = plat::TickMs();
    for (;;) {
      if (StopFlag.load() != 0 || plat::TickMs() - last_data_ > HttpWaitLimitMs()) break;
      if (header_ == 0) {
        const Step step = FindHeader();
        if (step == Step::kFail || step == Step::kAbort) break;
      }
      if (header_ != 0) {
        if (!PassOn()) break;
        const End end = EndTest();
        if (end == End::kComplete) {
          ok_ = true;
          break;
        }
        if (end == End::kFail) break;
        if (end == End::kNext) {
          if (!NextResponse()) return;
          continue;
        }
      }
      const Wait wait = WaitAndReceive();
      if (wait == Wait::kAbort) return;
      if (wait == Wait::kFail) break;
      if (wait == Wait::kClosed) {
        ok_ = ClosedCompletes();
        break;
      }
    }
    Finish();
  }

 private:
  enum class Step { kMore, kDone, kFail, kAbort };
  enum class End { kMore, kComplete, kNext, kFail };
  enum class Wait { kData, kTimeOut, kClosed, kFail, kAbort };

  uint64_t Received() const { return base_ + len_; }

  bool NewBuffer() {
    buf_ = static_cast<char*>(GWmalloc(kRelayBufferFirst));
    if (!buf_) {
      *client_ka_ = 0;
      *server_ka_ = 0;
      return false;
    }
    cap_ = kRelayBufferFirst;
    return true;
  }

  // Looks for the end of the header block and, once it is there, decides how
  // the response goes on and passes the header on.
  Step FindHeader() {
    buf_[len_] = '\0';
    const uint32_t end = HeaderBlockEnd(buf_);
    if (end == 0 || end > len_ || end > kRelayHeaderMax) {
      if (len_ >= kRelayHeaderMax) {
        WriteDebugLog("HttpResponseProxy:  Response header too large");
        return Step::kFail;
      }
      return Step::kMore;
    }
    header_ = end;
    return OnHeader();
  }

  Step OnHeader() {
    // The status line: a HTTP/1.0 server is shown as HTTP/1.1 to a HTTP/1.1 client.
    if (strncasecmp(buf_, "HTTP/1.0", 8) == 0) {
      server10_ = true;
      if (!client10_) buf_[7] = '1';
    }
    frame_status_ = HttpStatusCode(buf_, buf_ + header_);
    *status_ = frame_status_;
    has_cl_ = HasHeaderLine(buf_, header_, "Content-length:") && !HeaderValue(buf_, "Content-length:").empty();
    cl_ = has_cl_ ? HttpContentLength(buf_) : 0;
    if (has_cl_ && cl_ == kHttpContentLengthInvalid) {
      WriteDebugLog("HttpResponseProxy:  Invalid Content-length");
      return Step::kFail;
    }
    const uint64_t max = Settings()->MaxDownloadSize;
    if (has_cl_ && max != 0 && cl_ > max) {
      SizeRefusal();
      return Step::kFail;
    }
    if (StrIStr(HeaderValue(buf_, "Transfer-encoding:").c_str(), "chunked")) {
      chunked_ = true;
      cl_ = 0;
      if (has_cl_) {
        // Both framings: the chunked one counts, and no one downstream may
        // read the length instead. Such a server connection is not kept.
        has_cl_ = false;
        EditHeader([&](uint32_t* length) { DeleteHeader("Content-length:", buf_, length); });
        *server_ka_ = 0;
      }
    }
    const bool interim = frame_status_ >= 100 && frame_status_ <= 199;
    const bool no_body = interim || frame_status_ == 204 || frame_status_ == 304;

    NotModifiedRewrite();
    const std::shared_ptr<const ProxySettings> proxy = ProxySettingsNow();
    const bool encoded = HasHeaderLine(buf_, header_, "Content-encoding:");
    const bool may_edit_body = !head_ && !no_body && !rewrite_;
    if (proxy->EnableCompression && proxy->WMLCompression && may_edit_body && !encoded) {
      compile_ = CompileKindOf(HeaderValue(buf_, "Content-type:"));
      if (compile_ == CompileKind::kWmlScript) WriteDebugLog("HttpProxy:  Processing WMLScript");
      if (compile_ == CompileKind::kWml) WriteDebugLog("HttpProxy:  Processing WML");
    }
    if (proxy->EnableCompression && !client10_ && compile_ == CompileKind::kNone && may_edit_body && !encoded &&
        !(has_cl_ && !chunked_ && cl_ <= kGzipMinLength) && StrIStr(HeaderValue(request_, "Accept-Encoding:").c_str(), "gzip") &&
        GzipType()) {
      WriteDebugLog("HttpProxy:  Content will be compressed");
      gzip_ = true;
      EditHeader([&](uint32_t* length) {
        DeleteHeader("Transfer-encoding:", buf_, length);
        DeleteHeader("Content-length:", buf_, length);
        InsertAt(length, "Content-encoding: gzip");
        InsertAt(length, "Transfer-encoding: chunked");
      });
      // Caches in front of the gateway must not hand the compressed body to
      // a client that did not ask for it.
      const std::string vary = HeaderValue(buf_, "Vary:");
      if (!StrIStr(vary.c_str(), "Accept-Encoding") && vary.find('*') == std::string::npos)
        EditHeader([&](uint32_t* length) { InsertAt(length, "Vary: Accept-Encoding"); });
      if (!gz_.Start()) return Step::kFail;
    }

    // Keep-alive of both connections.
    if (frame_status_ == 403) *client_ka_ = 0;
    const std::string connection = HeaderValue(buf_, "Connection:");
    if (*server_ka_) {
      if (server10_ && !StrIStr(connection.c_str(), "Keep-Alive")) {
        WriteDebugLog("HttpResponseProxy:  Do not keep-alive connection to HTTP 1.0 server");
        *server_ka_ = 0;
      } else if (!server10_ && StrIStr(connection.c_str(), "close")) {
        WriteDebugLog("HttpResponseProxy:  HTTP 1.1 server requests no keep-alive connection");
        *server_ka_ = 0;
      }
    }
    EditHeader([&](uint32_t* length) { DeleteHeader("Connection:", buf_, length); });
    if (*client_ka_ && !chunked_ && !has_cl_ && !head_ && !gzip_ && !no_body) *client_ka_ = 0;
    if (!*client_ka_) {
      EditHeader([&](uint32_t* length) { InsertAt(length, "Connection: close"); });
    } else if (client10_) {
      EditHeader([&](uint32_t* length) { InsertAt(length, "Proxy-Connection: Keep-Alive"); });
    }

    // Where the response ends, as far as the header tells (the framing the
    // server sent, whatever was rewritten).
    handled_ = header_;
    decoded_ = header_;
    if (head_ || no_body) {
      end_ = header_;
    } else if (!chunked_ && has_cl_) {
      end_ = header_ + cl_;
    }

    if (DebugOn()) WriteDebugLog(ResponseTextForLog(buf_, header_).c_str());
    if (gzip_) {
      // The header waits for the first chunk (and counts when it leaves).
      pending_.data = static_cast<char*>(GWmalloc(header_));
      if (pending_.data) {
        std::memcpy(pending_.data, buf_, header_);
        pending_.length = header_;
      } else if (!Send(buf_, header_)) {
        return Step::kFail;
      }
    } else if (rewrite_) {
      if (!Send(buf_, header_)) return Step::kFail;
    } else if (compile_ == CompileKind::kNone) {
      handled_ = 0;  // the header block leaves with the body bytes already here
    }
    return Step::kDone;
  }

  // A 200 answer whose Last-Modified equals the client's If-Modified-Since to
  // the second becomes "304 NM" without body headers.
  void NotModifiedRewrite() {
    if (ims_[0] == '\0' || frame_status_ != 200 || !HasHeaderLine(buf_, header_, "Last-modified:")) return;
    HttpDateTime since;
    HttpDateTime modified;
    ParseHttpDate(ims_, &since);
    ParseHttpDate(HeaderValue(buf_, "Last-modified:").c_str(), &modified);
    if (!(since == modified)) return;
    WriteDebugLog("HttpResponseProxy:  Content was not modified, adjusting response");
    char* p = buf_;
    while (*p && *p != ' ' && *p != '\n') ++p;
    while (*p == ' ') ++p;
    if (std::strncmp(p, "200", 3) == 0) {
      std::memcpy(p, "304", 3);
      char* reason = p + 3;
      while (*reason == ' ') ++reason;
      if ((reason[0] == 'O' || reason[0] == 'o') && (reason[1] == 'K' || reason[1] == 'k')) std::memcpy(reason, "NM", 2);
    }
    rewrite_ = true;
    EditHeader([&](uint32_t* length) {
      DeleteHeader("Transfer-encoding:", buf_, length);
      DeleteHeader("Content-length:", buf_, length);
      DeleteHeader("Content-type:", buf_, length);
      DeleteHeader("Last-modified:", buf_, length);
    });
  }

  // The response's type may be compressed: none, or a text type.
  bool GzipType() const {
    if (!HasHeaderLine(buf_, header_, "Content-type:")) return true;
    const std::string type = HeaderValue(buf_, "Content-type:");
    for (const char* prefix : {"text/", "application/xml", "application/xhtml", "application/x-javascript"})
      if (strncasecmp(type.c_str(), prefix, std::strlen(prefix)) == 0) return true;
    return false;
  }

  // MaxDownloadSize: the client gets the 503 text and the relay fails.
  void SizeRefusal() {
    WriteDebugLog("HttpResponseProxy:  Response too large, exceeded MaxDownloadSize");
    *status_ = 503;
    char text[256];
    snprintf(text, sizeof text,
             "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-type: text/plain\r\n"
             "Content-length: %u\r\n\r\n%s",
             static_cast<unsigned>(std::strlen(kSizeRefusalText)), kSizeRefusalText);
    WriteDebugLog(text);
    const int sent = SendString(client_, text);
    if (sent > 0) StatsBytesOut(static_cast<uint32_t>(sent));
  }

  // Applies an edit of the header block at the front of the buffer and takes
  // the header length (and the buffered length) again.
  template <typename Edit>
  void EditHeader(Edit edit) {
    uint32_t length = static_cast<uint32_t>(len_);
    const uint32_t old_header = header_;
    edit(&length);
    header_ = old_header + length - static_cast<uint32_t>(len_);
    len_ = length;
  }

  void InsertAt(uint32_t* length, const char* line) {
    uint32_t capacity = static_cast<uint32_t>(cap_);
    InsertHeader(line, &buf_, length, &capacity);
    cap_ = capacity;
  }

  // Passes on the body bytes that belong to the response and have not been
  // passed on yet (plainly, compressed, or dropped after a rewrite; a body to
  // compile stays); false when a send failed.
  bool PassOn() {
    if (chunked_ && decoded_ < Received() && end_ == kNoEnd && !broken_ && !trailer_) {
      size_t used = 0;
      const size_t from = static_cast<size_t>(decoded_ - base_);
      const ChunkDecoder::Result r =
          decoder_.Feed(buf_ + from, len_ - from, &used, gzip_ ? &ResponseRelay::CompressRun : nullptr, this);
      decoded_ += used;
      if (r == ChunkDecoder::Result::kComplete) end_ = decoded_;
      if (r == ChunkDecoder::Result::kTrailer) trailer_ = true;  // the body then ends with the close
      if (r == ChunkDecoder::Result::kBroken) {
        const unsigned char* b = decoder_.bad_bytes();
        DebugLogf("HttpResponseProxy:  Invalid character in chunked length field:  %02X %02X %02X", b[0], b[1], b[2]);
        broken_ = true;
      }
      if (gzip_failed_) return false;
      if (gzip_) handled_ = decoded_;
    }
    if (compile_ != CompileKind::kNone) return true;
    uint64_t limit = Received();
    if (end_ != kNoEnd && end_ < limit) limit = end_;
    if (broken_ && decoded_ < limit) limit = decoded_;
    if (limit > handled_) {
      const size_t from = static_cast<size_t>(handled_ - base_);
      const size_t n = static_cast<size_t>(limit - handled_);
      if (gzip_) {
        if (!chunked_ && SendChunk(gz_, client_, &pending_, buf_ + from, n, bytes_) != 0) return false;
      } else if (!rewrite_) {
        DebugLogf("HttpResponseProxy:  Sending %u bytes", static_cast<unsigned>(n));
        if (!Send(buf_ + from, n)) return false;
        DebugLogf("HttpResponseProxy:  Sent %u bytes", static_cast<unsigned>(n));
      }
      handled_ = limit;
    }
    Compact();
    return true;
  }

  // Chunk data of a chunked body on its way to the compressor.
  static void CompressRun(void* context, const char* data, size_t size) {
    ResponseRelay* self = static_cast<ResponseRelay*>(context);
    if (self->gzip_failed_) return;
    if (SendChunk(self->gz_, self->client_, &self->pending_, data, size, self->bytes_) != 0) self->gzip_failed_ = true;
  }

  // Drops the bytes already passed on from the front of the buffer.
  void Compact() {
    const size_t done = static_cast<size_t>(handled_ - base_);
    if (done < kCompactAt && done < len_) return;
    std::memmove(buf_, buf_ + done, len_ - done);
    len_ -= done;
    base_ += done;
    buf_[len_] = '\0';
  }

  End EndTest() {
    const uint64_t received = Received();
    if (!chunked_ && has_cl_ && received >= header_ + cl_) {
      WriteDebugLog("HttpResponseProxy:  Wait Ok");
      return Complete(received);
    }
    if (head_) {
      WriteDebugLog("HttpResponseProxy:  HEAD Ok");
      return Complete(received);
    }
    if (frame_status_ >= 100 && frame_status_ <= 199) {
      WriteDebugLog("HttpResponseProxy:  Continue response Ok");
      return End::kNext;
    }
    if (frame_status_ == 204 || frame_status_ == 304) {
      WriteDebugLog("HttpResponseProxy:  Header response Ok");
      return Complete(received);
    }
    if (chunked_) {
      if (broken_) {
        WriteDebugLog("HttpResponseProxy:  Invalid length in chunked HTTP response");
        return End::kFail;
      }
      if (end_ != kNoEnd) {
        WriteDebugLog("HttpResponseProxy:  Chunk response Ok");
        if (decoder_.error_noted()) *server_ka_ = 0;  // framing the server got wrong: not kept
        return Complete(received);
      }
    }
    return End::kMore;
  }

  End Complete(uint64_t received) {
    if (received > end_) {
      WriteDebugLog("HttpResponseProxy:  Bytes after the end of the response, server connection not kept");
      *server_ka_ = 0;
    }
    return End::kComplete;
  }

  // A 1xx response has been passed on: the bytes behind it start the next.
  bool NextResponse() {
    const size_t from = static_cast<size_t>(end_ - base_);
    const size_t rest = len_ - from;
    char* old = buf_;
    const size_t old_len = len_;
    buf_ = nullptr;
    if (!NewBuffer()) {
      GWfree(old);
      return false;
    }
    if (rest + 1 > cap_) {
      GWfree(buf_);
      buf_ = static_cast<char*>(GWmalloc(rest + 1));
      if (!buf_) {
        GWfree(old);
        *client_ka_ = 0;
        *server_ka_ = 0;
        return false;
      }
      cap_ = rest + 1;
    }
    std::memcpy(buf_, old + from, old_len - from);
    GWfree(old);
    len_ = rest;
    buf_[len_] = '\0';
    base_ = 0;
    header_ = 0;
    frame_status_ = 0;
    has_cl_ = chunked_ = server10_ = broken_ = trailer_ = rewrite_ = false;
    cl_ = 0;
    handled_ = decoded_ = 0;
    end_ = kNoEnd;
    decoder_ = ChunkDecoder();
    *status_ = 504;
    return true;
  }

  // What the server's close means for the response.
  bool ClosedCompletes() const {
    if (header_ == 0) return false;
    if (chunked_) return trailer_;
    return !has_cl_;
  }

  Wait WaitAndReceive() {
    const uint64_t max = Settings()->MaxDownloadSize;
    if (max != 0 && Received() > max) {
      SizeRefusal();
      return Wait::kFail;
    }
    const int ready = WaitReadable(server_, 1);
    if (ready < 0) {
      WriteDebugLog("HttpResponseProxy:  error from winsock:select");
      return Wait::kFail;
    }
    if (ready == 0) return Wait::kTimeOut;
    int waiting = 0;
    if (ioctl(server_, FIONREAD, &waiting) != 0) {
      WriteDebugLog("HttpResponseProxy:  error from winsock:ioctlsocket");
      return Wait::kFail;
    }
    if (waiting <= 0) {
      WriteDebugLog("HttpResponseProxy:  winsock:ioctlsocket indicates end of request");
      *server_ka_ = 0;
      return Wait::kClosed;
    }
    size_t want = static_cast<size_t>(waiting) < kReceiveMax ? static_cast<size_t>(waiting) : kReceiveMax;
    if (len_ + want + 1 > cap_) {
      size_t grown = cap_ / 2 * 3;
      if (grown < len_ + want + 1) grown = len_ + want + kRelayBufferFirst;
      void* block = GWrealloc(buf_, grown);
      if (!block) {
        buf_ = nullptr;  // GWrealloc has freed it
        *client_ka_ = 0;
        *server_ka_ = 0;
        return Wait::kAbort;
      }
      buf_ = static_cast<char*>(block);
      cap_ = grown;
    }
    WriteDebugLog("HttpResponseProxy:  Before receive");
    ssize_t got;
    do {
      got = recv(server_, buf_ + len_, want, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      WriteDebugLog("HttpResponseProxy:  Error from winsock:recv");
      return Wait::kFail;
    }
    if (got == 0) {
      *server_ka_ = 0;
      return Wait::kClosed;
    }
    DebugLogf("HttpResponseProxy:  Received %d bytes", static_cast<int>(got));
    len_ += static_cast<size_t>(got);
    buf_[len_] = '\0';
    last_data_ = plat::TickMs();
    return Wait::kData;
  }

  // One send to the client, counted; false when it failed.
  bool Send(const char* data, size_t n) {
    if (n == 0) return true;
    const int sent = SendData(client_, data, static_cast<uint32_t>(n));
    if (sent <= 0) {
      DebugLogf("HttpResponseProxy:  Error from winsock:send %u", static_cast<unsigned>(errno));
      return false;
    }
    StatsBytesOut(static_cast<uint32_t>(sent));
    *bytes_ += static_cast<uint32_t>(sent);
    return true;
  }

  void Finish() {
    if (gzip_) {
      if (ok_ && SendFinalChunk(gz_, client_, &pending_, bytes_) != 0) ok_ = false;
      GWfree(pending_.data);
      pending_ = PendingHeader{};
    }
    if (ok_ && compile_ != CompileKind::kNone) SendCompiled();
    if (rewrite_) *status_ = 304;
    if (error_text_) {
      const std::string text = RelayErrorText(*status_);
      if (!text.empty()) {
        *error_text_ = text;
        WriteDebugLog(text.c_str());
      }
    }
    if (!ok_) {
      *client_ka_ = 0;
      *server_ka_ = 0;
    }
  }

  // The held response compiled (or as it came when it cannot be), with its
  // length, in as many sends as it takes.
  void SendCompiled() {
    uint32_t length = static_cast<uint32_t>(end_ != kNoEnd && end_ < len_ ? end_ : len_);
    buf_[length] = '\0';
    uint32_t capacity = static_cast<uint32_t>(cap_);
    if (!CompileResponseBody(&buf_, &length, &capacity, chunked_)) {
      WriteDebugLog("HttpResponseProxy:  Chunk response decoding error");
      *status_ = 504;
      ok_ = false;
      return;
    }
    cap_ = capacity;
    len_ = length;
    if (DebugOn()) WriteDebugLog(ResponseTextForLog(buf_, length).c_str());
    if (!Send(buf_, length)) ok_ = false;
  }

  const int server_;
  const int client_;
  const char* request_;
  const char* ims_;
  const bool head_;
  const bool client10_;
  uint32_t* client_ka_;
  uint32_t* server_ka_;
  uint32_t* status_;
  uint32_t* bytes_;
  std::string* error_text_;

  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;     // bytes in the buffer
  uint64_t base_ = 0;  // offset of buf_[0] in the response
  uint32_t header_ = 0;
  uint16_t frame_status_ = 0;  // the status that frames the response
  bool has_cl_ = false;
  uint64_t cl_ = 0;
  bool chunked_ = false;
  bool server10_ = false;
  bool broken_ = false;
  bool trailer_ = false;
  uint64_t handled_ = 0;  // body bytes up to here have been passed on
  uint64_t decoded_ = 0;  // chunked bytes up to here have been decoded
  uint64_t end_ = kNoEnd;
  ChunkDecoder decoder_;
  bool rewrite_ = false;
  CompileKind compile_ = CompileKind::kNone;
  bool gzip_ = false;
  bool gzip_failed_ = false;
  GzipChunker gz_;
  PendingHeader pending_;
  bool ok_ = false;
  uint32_t last_data_ = 0;
};

}  // namespace

std::string RelayErrorText(uint32_t status) {
  if (status < 400 || status == 401) return {};
  if (status == 504) return "Error:  Timeout waiting for response from content server";
  char text[128];
  snprintf(text, sizeof text, "Error:  Content server returned HTTP status code %u", status);
  std::string out = text;
  for (const StatusSuffix& s : kSuffixes)
    if (s.status == status) out += s.suffix;
  return out;
}

void HttpResponseProxy(int server, int client, const char* request, const char* if_modified_since, uint32_t head,
                       uint32_t client_http10, uint32_t* client_keep_alive, uint32_t* server_keep_alive,
                       uint32_t* status, uint32_t* bytes, std::string* error_text) {
  ResponseRelay relay(server, client, request, if_modified_since, head, client_http10, client_keep_alive,
                      server_keep_alive, status, bytes, error_text);
  relay.Run();
}
