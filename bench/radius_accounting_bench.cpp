// Requests per second answered by a running gateway's RADIUS server on
// loopback. Several client threads, each with its own UDP socket, keep many
// requests outstanding, check the identifier and the Response Authenticator
// of every answer, and count what came back within the run. The accounting
// mode sends signed Accounting-Requests (Interim-Update, one framed address
// per request); the access mode sends Access-Requests (one
// Calling-Station-Id per request, so each takes an address of the sender's
// pool while one is left). Traffic goes to 127.0.0.1 only; the run is bounded
// in time.
//
//   radius_accounting_bench --port 1813 --secret S [--mode accounting|access]
//       [--threads 4] [--outstanding 64] [--seconds 10] [--wait 15]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/md5.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint16_t port = 0;
  std::string secret;
  int threads = 4;
  int outstanding = 64;  // per thread, at most 256 (one identifier each)
  double seconds = 10;
  double wait = 15;      // for the server to answer a Status-Server first
  bool access = false;   // Access-Requests instead of Accounting-Requests
};

struct Totals {
  std::atomic<uint64_t> sent{0}, answered{0}, lost{0}, bad{0};
};

// Time after which an unanswered request counts as lost and its identifier
// is used again.
constexpr auto kLostAfter = std::chrono::milliseconds(2000);

void Put(std::vector<uint8_t>& p, uint8_t type, const void* value, size_t n) {
  p.push_back(type);
  p.push_back(static_cast<uint8_t>(n + 2));
  const auto* v = static_cast<const uint8_t*>(value);
  p.insert(p.end(), v, v + n);
}

void PutU32(std::vector<uint8_t>& p, uint8_t type, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  Put(p, type, b, 4);
}

// An Access-Request of subscriber number n (a fresh request authenticator).
std::vector<uint8_t> AccessRequest(uint8_t id, uint32_t n) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 1;
  p[1] = id;
  for (int i = 0; i < 16; ++i) p[4 + i] = static_cast<uint8_t>((n * 2654435761u) >> (i % 4 * 8)) ^ uint8_t(i * 31);
  char msisdn[24];
  snprintf(msisdn, sizeof msisdn, "4917%08u", n % 100000000u);
  Put(p, 31, msisdn, strlen(msisdn));
  Put(p, 1, "bench", 5);
  PutU32(p, 5, n & 0xFFFFu);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

// A signed Interim-Update for framed address number n.
std::vector<uint8_t> Request(uint8_t id, uint32_t n, const std::string& secret) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 4;
  p[1] = id;
  PutU32(p, 40, 3);
  const uint32_t framed = htonl(0x0A000000u | (n & 0x00FFFFFFu));  // 10.x.y.z
  Put(p, 8, &framed, 4);
  char msisdn[24];
  snprintf(msisdn, sizeof msisdn, "4917%08u", n % 100000000u);
  Put(p, 31, msisdn, strlen(msisdn));
  Put(p, 1, "bench", 5);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  std::vector<uint8_t> all(p);
  all.insert(all.end(), secret.begin(), secret.end());
  MD5Digest(all.data(), all.size(), p.data() + 4);
  return p;
}

bool AnswerOk(const uint8_t* a, size_t n, const uint8_t* request_auth, const std::string& secret) {
  if (n < 20 || (a[2] << 8 | a[3]) != static_cast<int>(n)) return false;
  std::vector<uint8_t> all(a, a + n);
  memcpy(all.data() + 4, request_auth, 16);
  all.insert(all.end(), secret.begin(), secret.end());
  uint8_t digest[16];
  MD5Digest(all.data(), all.size(), digest);
  return memcmp(digest, a + 4, 16) == 0;
}

int LoopbackSocket(sockaddr_in& server, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  const int buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  server = {};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  return fd;
}

// Sends Status-Server until one is answered; false when wait runs out.
bool WaitForServer(const Options& o) {
  sockaddr_in server;
  const int fd = LoopbackSocket(server, o.port);
  const auto deadline = Clock::now() + std::chrono::duration<double>(o.wait);
  bool up = false;
  uint8_t id = 0;
  while (!up && Clock::now() < deadline) {
    uint8_t req[20] = {12, ++id, 0, 20};
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      uint8_t a[64];
      const ssize_t n = recv(fd, a, sizeof a, 0);
      up = n >= 20 && a[1] == id;
    }
  }
  close(fd);
  return up;
}

void Client(const Options& o, int index, Clock::time_point end, Totals& t) {
  sockaddr_in server;
  const int fd = LoopbackSocket(server, o.port);
  struct Slot {
    bool busy = false;
    Clock::time_point sent;
    uint8_t auth[16];
  };
  std::array<Slot, 256> slots{};
  uint32_t next = static_cast<uint32_t>(index) << 20;
  int busy = 0;
  std::vector<uint8_t> buffer(4096);
  auto send_one = [&](uint8_t id) {
    const std::vector<uint8_t> req = o.access ? AccessRequest(id, next++) : Request(id, next++, o.secret);
    Slot& s = slots[id];
    s.busy = true;
    s.sent = Clock::now();
    memcpy(s.auth, req.data() + 4, 16);
    ++busy;
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    t.sent.fetch_add(1, std::memory_order_relaxed);
  };
  const int window = std::clamp(o.outstanding, 1, 256);
  // Runs until the end, then collects the answers still on their way.
  for (bool filling = true; filling || busy > 0;) {
    const auto now = Clock::now();
    if (filling && now >= end) filling = false;
    if (!filling && now >= end + kLostAfter) break;
    for (int id = 0; id < 256; ++id) {
      Slot& s = slots[id];
      if (s.busy && now - s.sent > kLostAfter) {
        s.busy = false;
        --busy;
        t.lost.fetch_add(1, std::memory_order_relaxed);
      }
      if (filling && !s.busy && busy < window) send_one(static_cast<uint8_t>(id));
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      Slot& s = slots[buffer[1]];
      if (!s.busy) continue;  // a late answer to a request counted lost
      const uint8_t expected = o.access ? 2 : 5;  // Access-Accept, Accounting-Response
      if (buffer[0] == expected && AnswerOk(buffer.data(), static_cast<size_t>(n), s.auth, o.secret))
        t.answered.fetch_add(1, std::memory_order_relaxed);
      else
        t.bad.fetch_add(1, std::memory_order_relaxed);
      s.busy = false;
      --busy;
      if (filling && Clock::now() < end) send_one(buffer[1]);
    }
  }
  for (const Slot& s : slots)
    if (s.busy) t.lost.fetch_add(1, std::memory_order_relaxed);
  close(fd);
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port") o.port = static_cast<uint16_t>(atoi(v));
    else if (k == "--secret") o.secret = v;
    else if (k == "--threads") o.threads = atoi(v);
    else if (k == "--outstanding") o.outstanding = atoi(v);
    else if (k == "--seconds") o.seconds = atof(v);
    else if (k == "--wait") o.wait = atof(v);
    else if (k == "--mode" && std::string(v) == "access") o.access = true;
    else if (k == "--mode" && std::string(v) == "accounting") o.access = false;
    else return false;
  }
  return o.port != 0 && o.threads > 0 && o.threads <= 64 && o.seconds > 0 && o.seconds <= 600;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc % 2 == 0 || !ParseArgs(argc, argv, o)) {
    fprintf(stderr,
            "usage: %s --port N --secret S [--mode accounting|access] [--threads 4] [--outstanding 64]\n"
            "       [--seconds 10] [--wait 15]\n"
            "Sends to 127.0.0.1 only.\n",
            argv[0]);
    return 2;
  }
  if (!WaitForServer(o)) {
    fprintf(stderr, "no Status-Server answer from 127.0.0.1:%u within %.0f s\n", o.port, o.wait);
    return 1;
  }
  Totals t;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) threads.emplace_back(Client, std::cref(o), i, end, std::ref(t));
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t answered = t.answered.load();
  printf("threads %d, outstanding %d per thread, %.1f s\n", o.threads, o.outstanding, elapsed);
  printf("sent %llu, answered %llu, lost %llu, bad answers %llu\n", static_cast<unsigned long long>(t.sent.load()),
         static_cast<unsigned long long>(answered), static_cast<unsigned long long>(t.lost.load()),
         static_cast<unsigned long long>(t.bad.load()));
  printf("%s requests answered per second: %.0f\n", o.access ? "access" : "accounting", answered / o.seconds);
  return t.bad.load() == 0 ? 0 : 1;
}
