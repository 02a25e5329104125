// Fuzz target for the proxy's request reader, which sees every byte a proxy
// or ICAP client sends. The first input byte chooses DeChunkPost and a split
// point; the rest is the client's byte stream. The stream goes through
// HttpRequestComplete on an exact-size copy and through ReadHttpRequest from a
// socket pair (in two writes, the far end then closed), reading requests until
// the reader gives none; every request must be a prefix-shaped part of the
// stream's size budget, NUL-terminated, and survive the header edits the
// connection thread makes. Single thread; the debug log is off.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/core/heap.h"
#include "gateway/proxy/chunked_body.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/request_reader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kSocketInputMax = 200000;

void CheckComplete(const std::string& input) {
  auto copy = std::make_unique<char[]>(input.size() + 1);
  std::memcpy(copy.get(), input.data(), input.size());
  RequestRefusal refusal = RequestRefusal::kNone;
  const uint32_t complete = HttpRequestComplete(copy.get(), static_cast<uint32_t>(input.size()), &refusal);
  Check(complete <= input.size());
  Check(complete == 0 || refusal == RequestRefusal::kNone);
  int error = 0;
  Check(HttpChunkComplete1(copy.get(), static_cast<uint32_t>(input.size()), &error) <= input.size());
}

void CheckEdits(char* request, uint32_t length) {
  Check(request[length] == '\0');
  Check(HttpMessageHeaderLength(request) <= length || IsIcapMessage(request));
  DeleteHeader("Proxy-", request, &length);
  Check(request[length] == '\0');
  InsertHeader("X-Fuzz: 1", &request, &length, nullptr);
  Check(request[length] == '\0');
  uint32_t error = 0;
  HttpChunkStrip1(request, &length, &error);
  Check(request[length] == '\0');
  char host[kProxyHostSize];
  uint16_t port = 0;
  char user[kProxyUserSize];
  char password[kProxyPasswordSize];
  ParseHostPort(std::string(request, strnlen(request, 600)).substr(0, kProxyHostSize - 1).c_str(), host, &port, user,
                password);
  GWfree(request);
}

void CheckReader(const std::string& input, size_t split) {
  if (input.size() > kSocketInputMax) return;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  int size = static_cast<int>(kSocketInputMax * 2);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (split > input.size()) split = input.size();
  bool written = send(fds[1], input.data(), split, MSG_NOSIGNAL) == static_cast<ssize_t>(split);
  written = written && send(fds[1], input.data() + split, input.size() - split, MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(input.size() - split);
  close(fds[1]);
  if (written) {
    char* pipeline = nullptr;
    uint32_t pipeline_length = 0;
    uint64_t total = 0;
    for (;;) {
      char* request = nullptr;
      uint32_t length = 0;
      RequestRefusal refusal = RequestRefusal::kNone;
      if (!ReadHttpRequest(fds[0], &request, &length, &pipeline, &pipeline_length, &refusal)) {
        Check(request == nullptr);
        break;
      }
      // Every request takes bytes of the stream, so the loop ends with it.
      Check(length > 0);
      total += length;
      Check(total <= input.size() + 64);  // a de-chunked request gains only its Content-Length line
      CheckEdits(request, length);
    }
    GWfree(pipeline);
  }
  close(fds[0]);
}

struct Once {
  Once() {
    ReaderLimits limits;
    limits.data_wait_ms = 0;  // the stream is all there: never wait for more
    limits.header_deadline_ms = 0;
    limits.poll_step_ms = 1;
    limits.first_byte_min_ms = 0;
    SetReaderLimitsForTest(&limits);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Once once;
  if (size == 0) return 0;
  ProxySettings s;
  s.DeChunkPost = data[0] & 1;
  PublishProxySettings(s);
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckComplete(input);
  CheckReader(input, data[0] >> 1);
  return 0;
}
