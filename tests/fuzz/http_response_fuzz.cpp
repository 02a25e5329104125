// Fuzz target for the HTTP response reader, which sees bytes from origin
// servers: the chunk scanner and stripper on an exact-size copy, the
// resumable scan fed in pieces against a fresh scan of each piece, and
// HttpResponseWait reading the input from a socket pair whose far end is
// closed after it. Results are checked against their contracts. Single
// thread; the debug log is off.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/core/heap.h"
#include "gateway/core/http_response_reader.h"
#include "gateway/core/http_util.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Inputs up to this size also go through a socket pair in one write.
constexpr size_t kSocketInputMax = 65536;

void CheckChunkFunctions(const std::string& input, size_t stride) {
  const size_t length = input.size();
  // Exact-size heap copies, so a read or write past the end is caught.
  auto message = std::make_unique<char[]>(length + 1);
  std::memcpy(message.get(), input.c_str(), length + 1);

  int error = 0;
  const size_t complete = HttpChunkComplete(message.get(), length, &error);
  Check(complete <= length);
  Check(error == 0 || complete == length);

  // The same answers when the message arrives in pieces.
  ChunkScan scan;
  for (size_t n = 0; n <= length; n += stride) {
    auto prefix = std::make_unique<char[]>(n + 1);
    std::memcpy(prefix.get(), input.data(), n);
    prefix[n] = '\0';
    int fresh_error = 0;
    const size_t fresh = HttpChunkComplete(prefix.get(), n, &fresh_error);
    const size_t resumed = HttpChunkCompleteFrom(prefix.get(), n, &scan);
    Check(fresh == resumed && fresh_error == scan.error);
    if (fresh != 0) break;
  }

  size_t stripped = length;
  error = 0;
  HttpChunkStrip(message.get(), &stripped, &error);
  Check(stripped <= length);
  const size_t header = HttpHeaderLength(input.c_str());
  if (header != 0 && header <= length) {
    Check(stripped >= header);
    Check(std::memcmp(message.get(), input.data(), header) == 0);
  }
  if (stripped < length) Check(message[stripped] == '\0');
}

void CheckResponseWait(const std::string& input, int head) {
  if (input.size() > kSocketInputMax) return;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  int size = static_cast<int>(kSocketInputMax * 2);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const bool written = send(fds[1], input.data(), input.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(input.size());
  close(fds[1]);
  if (written) {
    char* response = nullptr;
    const size_t got = HttpResponseWait(nullptr, fds[0], &response, head);
    Check((got == 0) == (response == nullptr));
    if (response) {
      Check(got <= input.size());
      Check(response[got] == '\0');
      GWfree(response);
    }
  }
  close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t stride = size > 0 ? 1 + data[0] % 16 : 1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckChunkFunctions(input, stride);
  CheckResponseWait(input, size > 0 ? data[0] & 1 : 0);
  return 0;
}
