// Requests per second answered by a RADIUS server on loopback (the gateway,
// or any other server for comparison). Several client threads keep many
// requests outstanding, check the identifier and the Response Authenticator
// of every answer, and count what came back within the run. The accounting
// mode sends signed Accounting-Requests (Interim-Update, one framed address
// per request); the access mode sends Access-Requests (one
// Calling-Station-Id per request, so each takes an address of the sender's
// pool while one is left).
// Each thread spreads its requests over sockets of at most 128 outstanding
// each and takes identifiers round-robin, so an identifier just answered is
// never used again at once (servers that detect duplicates would take the
// next request for a copy of the last). With --preload N the directory is
// first filled with N distinct subscribers (accounting starts), then the run
// is measured; with --server-pid the server's CPU time per answered request
// and its largest number of threads during the run are printed too. A
// request counts as lost when no answer came within 2 s (it is then sent
// anew under a fresh identifier, and a late answer is not counted); the
// lost requests are split by where the kernel dropped them: in the server's
// socket queue (full), in the client's, or elsewhere (never answered).
// Traffic goes to 127.0.0.1 only; the run is bounded in time.
//
//   radius_accounting_bench --port 1813 --secret S [--mode accounting|access]
//       [--threads 4]
//       [--outstanding 64] [--seconds 10] [--wait 15] [--preload N]
//       [--server-pid PID]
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
#include <deque>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/md5.h"
#include "gateway/identity/radius_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint16_t port = 0;
  std::string secret;
  int threads = 4;
  int outstanding = 64;  // per thread
  double seconds = 10;
  double wait = 15;      // for the server to answer a Status-Server first
  uint32_t preload = 0;  // subscribers added before the measured run
  long server_pid = 0;   // the server process, for its CPU time
  bool access = false;   // Access-Requests instead of Accounting-Requests
};

struct Totals {
  std::atomic<uint64_t> sent{0}, answered{0}, lost{0}, bad{0};
  std::atomic<uint64_t> client_drops{0};  // read at each client socket's close
  // Clock time of the latest right answer (nanoseconds since the clock's epoch).
  std::atomic<int64_t> last_answer_ns{0};

  void Answered(Clock::time_point at) {
    answered.fetch_add(1, std::memory_order_relaxed);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    int64_t seen = last_answer_ns.load(std::memory_order_relaxed);
    while (seen < ns && !last_answer_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
  }
};

// Outstanding requests per socket at most: half the identifiers, so that a
// freed identifier waits behind at least 128 others before it is used again.
constexpr int kPerSocket = 128;
constexpr int kMaxOutstanding = 1024;
// Framed addresses: 10.0.0.0/8. The preload takes numbers 0 to N-1, each
// measuring thread a range of 2^20 numbers after them.
constexpr uint32_t kThreadRange = 1u << 20;
constexpr uint32_t kAcctStart = 1;
constexpr uint32_t kAcctInterimUpdate = 3;

// Time after which an unanswered request counts as lost and its identifier
// is used again.
constexpr auto kLostAfter = std::chrono::milliseconds(2000);

uint64_t KernelDrops(const std::vector<uint16_t>& ports);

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

void SetLength(std::vector<uint8_t>& p) {
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
}

// A signed Accounting-Request of status for framed address number n.
std::vector<uint8_t> Request(uint8_t id, uint32_t n, uint32_t status, const std::string& secret) {
  std::vector<uint8_t> p(20, 0);
  p[0] = kRadiusAccountingRequest;
  p[1] = id;
  PutU32(p, 40, status);
  const uint32_t framed = htonl(0x0A000000u | (n & 0x00FFFFFFu));  // 10.x.y.z
  Put(p, 8, &framed, 4);
  char msisdn[24];
  snprintf(msisdn, sizeof msisdn, "4917%08u", n % 100000000u);
  Put(p, 31, msisdn, strlen(msisdn));
  Put(p, 1, "bench", 5);
  SetLength(p);
  std::vector<uint8_t> all(p);
  all.insert(all.end(), secret.begin(), secret.end());
  MD5Digest(all.data(), all.size(), p.data() + 4);
  return p;
}

// An Access-Request of subscriber number n (a fresh request authenticator).
std::vector<uint8_t> AccessRequest(uint8_t id, uint32_t n) {
  std::vector<uint8_t> p(20, 0);
  p[0] = kRadiusAccessRequest;
  p[1] = id;
  for (int i = 0; i < 16; ++i) p[4 + i] = static_cast<uint8_t>((n * 2654435761u) >> (i % 4 * 8)) ^ uint8_t(i * 31);
  char msisdn[24];
  snprintf(msisdn, sizeof msisdn, "4917%08u", n % 100000000u);
  Put(p, 31, msisdn, strlen(msisdn));
  Put(p, 1, "bench", 5);
  PutU32(p, 5, n & 0xFFFFu);
  SetLength(p);
  return p;
}

// A Status-Server with a random authenticator and a Message-Authenticator
// (servers drop a Status-Server without one).
std::vector<uint8_t> StatusServer(uint8_t id, const std::string& secret, std::mt19937& random) {
  std::vector<uint8_t> p(20, 0);
  p[0] = kRadiusStatusServer;
  p[1] = id;
  for (int i = 4; i < 20; ++i) p[i] = static_cast<uint8_t>(random());
  const uint8_t zeros[16] = {};
  Put(p, kRadiusAttrMessageAuthenticator, zeros, sizeof zeros);
  SetLength(p);
  uint8_t mac[16];
  RadiusHmacMD5(secret, p.data(), p.size(), mac);
  memcpy(p.data() + p.size() - 16, mac, 16);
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

// Sends Status-Server until one is answered with a right Response
// Authenticator; false when wait runs out.
bool WaitForServer(const Options& o) {
  sockaddr_in server;
  const int fd = LoopbackSocket(server, o.port);
  std::mt19937 random(static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
  const auto deadline = Clock::now() + std::chrono::duration<double>(o.wait);
  bool up = false;
  uint8_t id = 0;
  while (!up && Clock::now() < deadline) {
    const std::vector<uint8_t> req = StatusServer(++id, o.secret, random);
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      uint8_t a[4096];
      const ssize_t n = recv(fd, a, sizeof a, 0);
      up = n >= 20 && a[1] == id && AnswerOk(a, static_cast<size_t>(n), req.data() + 4, o.secret);
    }
  }
  close(fd);
  return up;
}

// What one client thread sends: numbers from first, until end or until
// count requests have been answered or lost.
struct Plan {
  uint32_t first = 0;
  uint32_t range = kThreadRange;
  uint64_t count = 0;  // 0: no limit but the time
  uint32_t status = kAcctInterimUpdate;
  bool access = false;  // Access-Requests (status unused)
  int window = 64;
  Clock::time_point end;
};

// One socket of a client thread: its identifiers and the requests waiting.
struct Flow {
  struct Slot {
    bool busy = false;
    Clock::time_point sent;
    uint8_t auth[16];
  };
  int fd = -1;
  std::array<Slot, 256> slots{};
  std::deque<uint8_t> free_ids;  // least recently used first
  int busy = 0;
};

void Client(const Options& o, const Plan& plan, Totals& t) {
  sockaddr_in server;
  const int flows_needed = (plan.window + kPerSocket - 1) / kPerSocket;
  std::vector<Flow> flows(static_cast<size_t>(flows_needed));
  for (Flow& f : flows) {
    f.fd = LoopbackSocket(server, o.port);
    for (int id = 0; id < 256; ++id) f.free_ids.push_back(static_cast<uint8_t>(id));
  }
  uint32_t next = 0;
  uint64_t started = 0;
  int busy = 0;
  std::vector<uint8_t> buffer(4096);
  auto filling = [&](Clock::time_point now) {
    return now < plan.end && (plan.count == 0 || started < plan.count);
  };
  auto send_one = [&](Flow& f) {
    const uint8_t id = f.free_ids.front();
    f.free_ids.pop_front();
    const uint32_t n = plan.first + next++ % plan.range;
    const std::vector<uint8_t> req = plan.access ? AccessRequest(id, n) : Request(id, n, plan.status, o.secret);
    Flow::Slot& s = f.slots[id];
    s.busy = true;
    s.sent = Clock::now();
    memcpy(s.auth, req.data() + 4, 16);
    ++f.busy;
    ++busy;
    ++started;
    sendto(f.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    t.sent.fetch_add(1, std::memory_order_relaxed);
  };
  auto release = [&](Flow& f, uint8_t id) {
    f.slots[id].busy = false;
    f.free_ids.push_back(id);
    --f.busy;
    --busy;
  };
  auto top_up = [&](Clock::time_point now) {
    for (Flow& f : flows)
      while (filling(now) && busy < plan.window && f.busy < kPerSocket) send_one(f);
  };
  const uint8_t expected = plan.access ? kRadiusAccessAccept : kRadiusAccountingResponse;
  std::vector<pollfd> polls(flows.size());
  // Runs until the end (or the count), then collects the answers still on
  // their way.
  for (;;) {
    const auto now = Clock::now();
    if (!filling(now)) {
      if (busy == 0) break;
      if (plan.count == 0 && now >= plan.end + kLostAfter) break;
    }
    for (Flow& f : flows)
      for (int id = 0; id < 256; ++id) {
        if (f.slots[id].busy && now - f.slots[id].sent > kLostAfter) {
          release(f, static_cast<uint8_t>(id));
          t.lost.fetch_add(1, std::memory_order_relaxed);
        }
      }
    top_up(now);
    for (size_t i = 0; i < flows.size(); ++i) polls[i] = {flows[i].fd, POLLIN, 0};
    if (poll(polls.data(), polls.size(), 10) <= 0) continue;
    for (size_t i = 0; i < flows.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      Flow& f = flows[i];
      for (;;) {
        const ssize_t n = recv(f.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        Flow::Slot& s = f.slots[buffer[1]];
        if (!s.busy) continue;  // a late answer to a request counted lost
        if (buffer[0] == expected && AnswerOk(buffer.data(), static_cast<size_t>(n), s.auth, o.secret))
          t.Answered(Clock::now());
        else
          t.bad.fetch_add(1, std::memory_order_relaxed);
        release(f, buffer[1]);
      }
      top_up(Clock::now());
    }
  }
  std::vector<uint16_t> mine;
  for (Flow& f : flows) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(f.fd, reinterpret_cast<sockaddr*>(&local), &length);
    mine.push_back(ntohs(local.sin_port));
  }
  t.client_drops.fetch_add(KernelDrops(mine), std::memory_order_relaxed);
  for (Flow& f : flows) {
    t.lost.fetch_add(static_cast<uint64_t>(f.busy), std::memory_order_relaxed);
    close(f.fd);
  }
}

// Runs the plans on their own threads and waits for them.
void Run(const Options& o, const std::vector<Plan>& plans, Totals& t) {
  std::vector<std::thread> threads;
  for (const Plan& p : plans) threads.emplace_back(Client, std::cref(o), std::cref(p), std::ref(t));
  for (auto& th : threads) th.join();
}

// CPU seconds (user + system) the process has used; negative when unknown.
double ProcessCpuSeconds(long pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 3.. after the name
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of the process in bytes; negative when unknown.
double ProcessRssBytes(long pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  return -1;
}

// Datagrams the kernel dropped at the UDP sockets bound to any of ports
// (host order), summed; the last column of /proc/net/udp. Sockets closed
// meanwhile no longer count, so it is read while they are open.
uint64_t KernelDrops(const std::vector<uint16_t>& ports) {
  std::ifstream in("/proc/self/net/udp");
  std::string line;
  std::getline(in, line);  // heading
  uint64_t drops = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, field, last;
    fields >> slot >> local;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto port = static_cast<uint16_t>(strtoul(local.c_str() + colon + 1, nullptr, 16));
    while (fields >> field) last = field;
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) drops += strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

// Threads of the process now; 0 when unknown.
uint32_t ProcessThreads(long pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return static_cast<uint32_t>(atoi(line.c_str() + 8));
  return 0;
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
    else if (k == "--preload") o.preload = static_cast<uint32_t>(strtoul(v, nullptr, 10));
    else if (k == "--server-pid") o.server_pid = atol(v);
    else if (k == "--mode" && std::string(v) == "access") o.access = true;
    else if (k == "--mode" && std::string(v) == "accounting") o.access = false;
    else return false;
  }
  const uint64_t numbers = static_cast<uint64_t>(o.preload) + static_cast<uint64_t>(o.threads) * kThreadRange;
  return o.port != 0 && o.threads > 0 && o.threads <= 64 && o.outstanding >= 1 &&
         o.outstanding <= kMaxOutstanding && o.seconds > 0 && o.seconds <= 600 && numbers <= (1u << 24);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc % 2 == 0 || !ParseArgs(argc, argv, o)) {
    fprintf(stderr,
            "usage: %s --port N --secret S [--mode accounting|access] [--threads 4] [--outstanding 64 (at most %d)] [--seconds 10]\n"
            "       [--wait 15] [--preload N] [--server-pid PID]\n"
            "Sends to 127.0.0.1 only; preload + threads x 2^20 addresses must fit in 10.0.0.0/8.\n",
            argv[0], kMaxOutstanding);
    return 2;
  }
  if (!WaitForServer(o)) {
    fprintf(stderr, "no Status-Server answer from 127.0.0.1:%u within %.0f s\n", o.port, o.wait);
    return 1;
  }
  if (o.preload > 0) {
    // Accounting starts for numbers 0 to N-1, shared out among the threads.
    Totals t;
    std::vector<Plan> plans;
    const uint32_t share = (o.preload + o.threads - 1) / o.threads;
    for (int i = 0; i < o.threads; ++i) {
      Plan p;
      p.first = static_cast<uint32_t>(i) * share;
      p.count = std::min<uint64_t>(share, o.preload - std::min<uint64_t>(o.preload, p.first));
      p.range = share;
      p.status = kAcctStart;
      p.window = o.outstanding;
      p.end = Clock::time_point::max();
      if (p.count > 0) plans.push_back(p);
    }
    const double rss_before = ProcessRssBytes(o.server_pid);
    const auto start = Clock::now();
    Run(o, plans, t);
    const double rss_after = ProcessRssBytes(o.server_pid);
    printf("preload: %llu subscribers answered, %llu lost, %llu bad answers in %.1f s\n",
           static_cast<unsigned long long>(t.answered.load()), static_cast<unsigned long long>(t.lost.load()),
           static_cast<unsigned long long>(t.bad.load()),
           std::chrono::duration<double>(Clock::now() - start).count());
    if (rss_before >= 0 && rss_after >= 0 && t.answered.load() > 0)
      printf("server memory per preloaded subscriber: %.0f bytes\n",
             (rss_after - rss_before) / static_cast<double>(t.answered.load()));
    if (t.bad.load() != 0) return 1;
  }
  Totals t;
  const double cpu_before = ProcessCpuSeconds(o.server_pid);
  const uint64_t server_drops_before = KernelDrops({o.port});
  // The client's sockets are new for this run: each thread reads their
  // drops just before it closes them.
  std::atomic<bool> sampling{true};
  std::atomic<uint32_t> peak_threads{ProcessThreads(o.server_pid)};
  std::thread sampler([&] {
    while (sampling.load()) {
      const uint32_t n = ProcessThreads(o.server_pid);
      if (n > peak_threads.load()) peak_threads.store(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Plan> plans;
  for (int i = 0; i < o.threads; ++i) {
    Plan p;
    p.first = o.preload + static_cast<uint32_t>(i) * kThreadRange;
    p.window = o.outstanding;
    p.access = o.access;
    p.end = end;
    plans.push_back(p);
  }
  Run(o, plans, t);
  sampling.store(false);
  sampler.join();
  const double cpu_after = ProcessCpuSeconds(o.server_pid);
  const uint64_t server_drops = KernelDrops({o.port}) - server_drops_before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t answered = t.answered.load();
  printf("threads %d, outstanding %d per thread, %.1f s\n", o.threads, o.outstanding, elapsed);
  printf("sent %llu, answered %llu, lost %llu, bad answers %llu\n", static_cast<unsigned long long>(t.sent.load()),
         static_cast<unsigned long long>(answered), static_cast<unsigned long long>(t.lost.load()),
         static_cast<unsigned long long>(t.bad.load()));
  // The rate over the time the answers took: from the start to the last
  // answer, which may come after the sending ended (or before, when the
  // server stopped answering).
  const double answering =
      std::chrono::duration<double>(Clock::time_point(std::chrono::nanoseconds(t.last_answer_ns.load())) - start)
          .count();
  printf("lost in the server's socket queue %llu, in the client's %llu, elsewhere %lld\n",
         static_cast<unsigned long long>(server_drops), static_cast<unsigned long long>(t.client_drops.load()),
         static_cast<long long>(t.lost.load()) - static_cast<long long>(server_drops + t.client_drops.load()));
  if (o.server_pid > 0) printf("server threads at most: %u\n", peak_threads.load());
  printf("answers came in over %.2f s\n", answering > 0 ? answering : 0.0);
  printf("%s requests answered per second: %.0f\n", o.access ? "access" : "accounting",
         answering > 0 ? static_cast<double>(answered) / answering : 0.0);
  if (cpu_before >= 0 && cpu_after >= 0 && answered > 0)
    printf("server CPU per answered request: %.1f us\n", (cpu_after - cpu_before) * 1e6 / static_cast<double>(answered));
  return t.bad.load() == 0 ? 0 : 1;
}
