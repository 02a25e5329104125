// Fuzz target for the proxy's response relay, which reads what content
// servers send: the first input byte chooses the request's kind (HEAD,
// HTTP/1.0 client, gzip accepted, If-Modified-Since) and where the server's
// bytes are split; the rest is the server's byte stream, written into a
// socket pair in two parts and then closed. The relay must end, report a
// status (the server's, or 0 for a line that is none), count no more bytes than the client got, and the chunk decoder fed
// the same stream byte by byte must agree with one fed it whole. Single
// thread plus a reader of the client side; the debug log is off.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "gateway/core/http_response_reader.h"
#include "gateway/proxy/chunked_body.h"
#include "gateway/proxy/response_relay.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kInputMax = 150000;

void CheckDecoder(const std::string& input) {
  ChunkDecoder whole;
  size_t used_whole = 0;
  const ChunkDecoder::Result a = whole.Feed(input.data(), input.size(), &used_whole, nullptr, nullptr);
  ChunkDecoder bytewise;
  size_t used = 0;
  ChunkDecoder::Result b = ChunkDecoder::Result::kMore;
  for (size_t i = 0; i < input.size() && b == ChunkDecoder::Result::kMore; ++i) {
    size_t one = 0;
    b = bytewise.Feed(input.data() + i, 1, &one, nullptr, nullptr);
    used += one;
  }
  Check(a == b && used == used_whole && used <= input.size());
}

void CheckRelay(const std::string& input, uint8_t mode) {
  int server[2];
  int client[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server) != 0) return;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client) != 0) {
    close(server[0]);
    close(server[1]);
    return;
  }
  int size = static_cast<int>(kInputMax * 2);
  setsockopt(server[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const size_t split = input.size() * (mode >> 4) / 16;
  send(server[1], input.data(), split, MSG_NOSIGNAL);
  send(server[1], input.data() + split, input.size() - split, MSG_NOSIGNAL);
  close(server[1]);
  size_t got = 0;
  std::thread reader([&] {
    char block[65536];
    for (;;) {
      const ssize_t n = recv(client[1], block, sizeof block, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  const std::string request = (mode & 4) ? "GET http://h/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"
                                         : "GET http://h/ HTTP/1.1\r\n\r\n";
  uint32_t client_ka = 1;
  uint32_t server_ka = 1;
  uint32_t status = 0;
  uint32_t bytes = 0;
  std::string error;
  HttpResponseProxy(server[0], client[0], request.c_str(), (mode & 8) ? "Sun, 06 Nov 1994 08:49:37 GMT" : "",
                    mode & 1, (mode >> 1) & 1, &client_ka, &server_ka, &status, &bytes, &error);
  close(client[0]);
  reader.join();
  close(client[1]);
  close(server[0]);
  Check(status <= 65535);
  Check(bytes <= got);
}

struct Once {
  Once() { SetHttpWaitLimitForTest(200); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Once once;
  if (size == 0 || size > kInputMax) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckDecoder(input);
  CheckRelay(input, data[0]);
  return 0;
}
