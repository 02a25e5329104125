// Load generator for ICAP REQMOD, used by bench/run_icap_bench.sh against the
// gateway's ICAP server and against another ICAP service in the same run.
// Each connection has a thread of its own that sends null-body REQMOD
// requests (a typical browser request header) one after the other on a
// keep-alive connection, reads each answer by its Encapsulated framing and
// reconnects when the server closes. Prints answered requests per second, the
// 50th and 99th percentile latency and the counts of bad answers and
// reconnections. Loopback only; never run as a test.
//   icap_load --port N [--service S] [--connections 64] [--seconds 10]
//             [--client-ip A] [--host H]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string service = "msisdn";
  int connections = 64;
  int seconds = 10;
  std::string client_ip = "127.0.0.6";
  std::string host = "content.example";
};

struct Result {
  uint64_t answered = 0;
  uint64_t bad = 0;
  uint64_t reconnects = 0;
  std::vector<uint32_t> latency_us;
};

std::atomic<bool> running{true};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Reads from fd into buf until it holds at least n bytes; false on close or error.
bool Fill(int fd, std::string& buf, size_t n) {
  char block[16384];
  while (buf.size() < n) {
    const ssize_t got = recv(fd, block, sizeof block, 0);
    if (got <= 0) return false;
    buf.append(block, static_cast<size_t>(got));
  }
  return true;
}

// Reads one ICAP answer off the front of buf (reading more from fd as needed).
// 1: a 200 answer, 0: another answer, -1: the connection ended first.
int ReadAnswer(int fd, std::string& buf) {
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(fd, buf, buf.size() + 1)) return -1;
  head_end += 4;
  const std::string head = buf.substr(0, head_end);
  const bool ok = head.compare(0, 13, "ICAP/1.0 200 ") == 0;
  size_t total = head_end;
  const size_t body = head.find("-body=");
  if (body != std::string::npos) {
    const size_t kind = head.rfind(' ', body);
    const bool chunked = head.compare(kind + 1, 9, "null-body") != 0;
    total += std::strtoul(head.c_str() + body + 6, nullptr, 10);
    if (!Fill(fd, buf, total)) return -1;
    if (chunked) {
      for (;;) {
        size_t line_end;
        while ((line_end = buf.find("\r\n", total)) == std::string::npos)
          if (!Fill(fd, buf, buf.size() + 1)) return -1;
        const size_t size = std::strtoul(buf.c_str() + total, nullptr, 16);
        total = line_end + 2 + size + 2;
        if (!Fill(fd, buf, total)) return -1;
        if (size == 0) break;
      }
    }
  }
  buf.erase(0, total);
  return ok ? 1 : 0;
}

void Run(const Options& o, const std::string& request, Result* result) {
  int fd = -1;
  std::string buf;
  while (running.load()) {
    if (fd < 0) {
      fd = Connect(o.port);
      buf.clear();
      if (fd < 0) {
        ++result->bad;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    const Clock::time_point start = Clock::now();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      close(fd);
      fd = -1;
      ++result->reconnects;
      continue;
    }
    const int answer = ReadAnswer(fd, buf);
    if (answer < 0) {
      close(fd);
      fd = -1;
      ++result->reconnects;
      continue;
    }
    if (answer == 0) ++result->bad;
    ++result->answered;
    result->latency_us.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  if (fd >= 0) close(fd);
}

std::string Request(const Options& o) {
  const std::string http =
      "GET http://" + o.host + "/news/index.html?page=2 HTTP/1.1\r\nHost: " + o.host +
      "\r\nUser-Agent: Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 Mobile Safari/537.36\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: de-DE,de;q=0.9,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n"
      "Cookie: session=4f2a9c1e77b0; prefs=compact\r\nX-MSISDN: 0000\r\n\r\n";
  return "REQMOD icap://127.0.0.1:" + std::to_string(o.port) + "/" + o.service +
         " ICAP/1.0\r\nHost: 127.0.0.1\r\nX-Client-IP: " + o.client_ip +
         "\r\nEncapsulated: req-hdr=0, null-body=" + std::to_string(http.size()) + "\r\n\r\n" + http;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") {
      o.port = std::atoi(value);
    } else if (key == "--service") {
      o.service = value;
    } else if (key == "--connections") {
      o.connections = std::max(1, std::atoi(value));
    } else if (key == "--seconds") {
      o.seconds = std::max(1, std::atoi(value));
    } else if (key == "--client-ip") {
      o.client_ip = value;
    } else if (key == "--host") {
      o.host = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.port <= 0) {
    std::fprintf(stderr, "usage: icap_load --port N [--service S] [--connections N] [--seconds N]\n");
    return 2;
  }
  const std::string request = Request(o);
  std::vector<Result> results(static_cast<size_t>(o.connections));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (Result& r : results) threads.emplace_back(Run, std::cref(o), std::cref(request), &r);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  running.store(false);
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Result all;
  for (Result& r : results) {
    all.answered += r.answered;
    all.bad += r.bad;
    all.reconnects += r.reconnects;
    all.latency_us.insert(all.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
  }
  std::sort(all.latency_us.begin(), all.latency_us.end());
  auto percentile = [&](double p) -> double {
    if (all.latency_us.empty()) return 0;
    return all.latency_us[static_cast<size_t>(p * static_cast<double>(all.latency_us.size() - 1))] / 1000.0;
  };
  std::printf("%.0f %.2f %.2f %llu %llu\n", static_cast<double>(all.answered) / elapsed, percentile(0.50),
              percentile(0.99), static_cast<unsigned long long>(all.bad),
              static_cast<unsigned long long>(all.reconnects));
  return 0;
}
