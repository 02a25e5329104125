// A fast origin server for the proxy benchmark: one thread per connection,
// keep-alive, fixed answers by path. "/small" gives 100 bytes of text,
// "/100k" 102,400 bytes of text made of pseudo-random words (it compresses
// the way web text does); anything else gets 404. Run by hand through
// bench/run_proxy_bench.sh, never as a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Builds a complete 200 answer with Content-Length, so a keep-alive client can tell where each
// body ends and send its next request on the same connection.
std::string Response(const std::string& body, const char* type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Words(size_t size) {
  static const char* kWords[] = {"gateway", "proxy",  "mobile", "network", "operator", "subscriber", "session",
                                 "header",  "content", "server", "client", "request",  "response",   "deck",
                                 "card",    "the",    "of",     "and",     "to",       "a",          "in"};
  std::string out;
  // The seed is fixed, so every run builds the same text and the compressed size stays the same
  // from run to run.
  uint32_t state = 12345;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    out += kWords[(state >> 16) % (sizeof kWords / sizeof *kWords)];
    // Bits 8 and up end a sentence about once in 13 words; bits 16 and up pick the word.
    out += (state >> 8) % 13 == 0 ? ".\n" : " ";
  }
  // Cuts the last word so the body is exactly size bytes; for example, Words(100) is 100 bytes.
  out.resize(size);
  return out;
}

// Built once at start-up; the connection threads only read these.
const std::string small_answer = Response(Words(100), "text/plain");
const std::string big_answer = Response(Words(102400), "text/html");
const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

void Serve(int fd) {
  std::string buf;
  char block[16384];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, block, sizeof block, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      buf.append(block, static_cast<size_t>(n));
    }
    const std::string head = buf.substr(0, end);
    // Erases only the consumed head, so pipelined requests already in buf are answered in turn.
    buf.erase(0, end + 4);
    const size_t sp = head.find(' ');
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    const std::string& answer = path.ends_with("/small") ? small_answer : path.ends_with("/100k") ? big_answer : missing;
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
    perror("bench_origin");
    return 1;
  }
  for (;;) {
    const int fd = accept(s, nullptr, nullptr);
    if (fd < 0) continue;
    // Without Nagle's delay, each small answer goes out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, fd).detach();
  }
}
