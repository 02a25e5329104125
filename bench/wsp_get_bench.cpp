// WSP Gets answered per second by a running gateway, with their latency and
// the gateway's CPU time per request. Many simulated phones, each with its
// own UDP socket on 127.0.0.1 (so each has its own WSP session), first
// Connect, then send Gets one after the other, each in its own WTP
// transaction (class 2, no user acknowledgement), acknowledge each Result
// and time it from the Invoke to the Result. The URL is served by a small
// origin inside this program (a WML deck over HTTP on loopback, one
// connection per request, as the gateway asks) unless --url names another.
// Traffic goes to 127.0.0.1 only; the run is bounded in time.
//
// Beside the gateway's figures it prints, from the same run, those of the
// floor that the gateway's structure sets: a minimal server started from
// this program (--floor-server) that does only what that structure needs
// per Get (a receive thread hands the Invoke to a parked worker, the worker
// fetches the URL over one new loopback TCP connection with "Connection:
// close", sends the Result and waits, still in the call, until the receive
// thread hands it the phone's Ack) and nothing else (no session, header
// coding, WML compile, log or statistics); then the same without the fetch,
// so that the TCP connection's share shows. For each: Gets per second, p50
// and p99, the server's CPU per Get, its context switches per Get (summed
// over its threads from /proc) and, when perf can count them, its system
// calls per Get.
//
//   wsp_get_bench [--phones 200] [--threads 4] [--seconds 10] [--url URL]
//       [--gateway-pid PID] [--wait 15] [--floor 1]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kWtpPort = 9201;
// The port the phones send to: the gateway's, or the floor server's.
uint16_t target_port = kWtpPort;
constexpr auto kLostAfter = std::chrono::seconds(10);
constexpr char kDeck[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\n<wml><card id=\"main\" title=\"Bench\"><p>Hello from the "
    "benchmark origin. <a href=\"/next\">Next</a></p></card></wml>\n";

struct Options {
  int phones = 200;
  int threads = 4;
  double seconds = 10;
  double wait = 15;
  std::string url;
  long gateway_pid = 0;
  bool floor = true;
};

struct Totals {
  std::atomic<uint64_t> sent{0}, answered{0}, lost{0}, bad{0};
  std::mutex lock;
  std::vector<double> latencies_ms;  // answered Gets
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// --- the origin: a few threads that accept, answer once and close ---

int StartOrigin(std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  // Non-blocking: several threads wait on it, and one accept takes each connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  static std::string response;
  response = "HTTP/1.0 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " +
             std::to_string(sizeof kDeck - 1) + "\r\n\r\n" + kDeck;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([fd, &stop] {
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) continue;
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = recv(c, buf, sizeof buf, 0);
          if (got <= 0) break;
          request.append(buf, static_cast<size_t>(got));
        }
        send(c, response.data(), response.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  return ntohs(a.sin_port);
}

// --- the phones ---

std::vector<uint8_t> Uintvar(uint32_t v) {
  std::vector<uint8_t> out{static_cast<uint8_t>(v & 0x7F)};
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

// Invoke, class 2 without user acknowledgement, carrying wsp.
std::vector<uint8_t> Invoke(uint16_t tid, const std::vector<uint8_t>& wsp) {
  std::vector<uint8_t> p = {0x0A, static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0x02};
  p.insert(p.end(), wsp.begin(), wsp.end());
  return p;
}

struct Phone {
  int fd = -1;
  uint16_t tid = 0;
  bool connected = false;
  bool waiting = false;
  Clock::time_point started;
};

void SendTo(int fd, const std::vector<uint8_t>& data) {
  const sockaddr_in to = Loopback(target_port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void Ack(int fd, uint16_t tid) { SendTo(fd, {0x18, static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid)}); }

void Start(Phone& phone, const std::vector<uint8_t>& get, Totals& totals) {
  phone.tid = static_cast<uint16_t>((phone.tid + 1) & 0x7FFF);
  SendTo(phone.fd, phone.connected ? Invoke(phone.tid, get) : Invoke(phone.tid, {0x01, 0x10, 0x00, 0x00}));
  phone.waiting = true;
  phone.started = Clock::now();
  if (phone.connected) totals.sent++;
}

void RunPhones(std::vector<Phone>& phones, const std::vector<uint8_t>& get, Clock::time_point end, Totals& totals) {
  std::vector<double> latencies;
  std::vector<pollfd> fds(phones.size());
  for (size_t i = 0; i < phones.size(); ++i) {
    fds[i] = {phones[i].fd, POLLIN, 0};
    Start(phones[i], get, totals);
  }
  uint8_t buf[70000];
  while (Clock::now() < end) {
    if (poll(fds.data(), fds.size(), 100) < 0) break;
    const auto now = Clock::now();
    for (size_t i = 0; i < phones.size(); ++i) {
      Phone& phone = phones[i];
      if (fds[i].revents & POLLIN) {
        const ssize_t n = recv(phone.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 3 || !phone.waiting) continue;
        const uint16_t tid = static_cast<uint16_t>(((buf[1] & 0x7F) << 8) | buf[2]);
        if (tid != phone.tid || ((buf[0] >> 3) & 7) != 2) continue;  // not this transaction's Result
        Ack(phone.fd, phone.tid);
        phone.waiting = false;
        if (!phone.connected) {
          phone.connected = true;
        } else if (n >= 5 && buf[3] == 0x04 && buf[4] == 0x20) {
          totals.answered++;
          latencies.push_back(std::chrono::duration<double, std::milli>(now - phone.started).count());
        } else {
          totals.bad++;
        }
        if (now < end) Start(phone, get, totals);
      } else if (phone.waiting && now - phone.started > kLostAfter) {
        if (phone.connected) totals.lost++;
        Start(phone, get, totals);
      }
    }
  }
  std::lock_guard<std::mutex> guard(totals.lock);
  totals.latencies_ms.insert(totals.latencies_ms.end(), latencies.begin(), latencies.end());
}

// utime + stime of a process in seconds; -1 when it cannot be read.
double CpuSeconds(long pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < stat.size()) {
    const size_t space = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, space - pos));
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// True once a Connect from a probe socket is answered (the gateway is up).
bool GatewayAnswers(double wait_seconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_seconds));
  bool up = false;
  for (uint16_t tid = 1; !up && Clock::now() < end; ++tid) {
    SendTo(fd, Invoke(tid, {0x01, 0x10, 0x00, 0x00}));
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[2048];
    if (poll(&p, 1, 500) == 1 && recv(fd, buf, sizeof buf, 0) >= 4 && buf[3] == 0x02) {
      Ack(fd, tid);
      up = true;
    }
  }
  close(fd);
  return up;
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// --- the floor server: only what the gateway's structure needs per Get ---

// A one-shot futex signal: a worker sleeps on it, another thread sets it.
class Signal {
 public:
  void Clear() { word_.store(0); }
  void Set() {
    if (word_.exchange(1) == 2)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // True when set within seconds.
  bool Wait(int seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      uint32_t seen = word_.load();
      if (seen == 1) return true;
      if (Clock::now() >= end) return false;
      if (seen == 0 && !word_.compare_exchange_strong(seen, 2)) continue;
      timespec slice{1, 0};
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 2, &slice, nullptr, 0);
    }
  }

 private:
  std::atomic<uint32_t> word_{0};
};

struct FloorWorker {
  Signal parked;  // set when an Invoke was handed over
  Signal acked;   // set when the phone's Ack came
  std::vector<uint8_t> invoke;
  sockaddr_in peer{};
};

struct FloorServer {
  int udp = -1;
  uint16_t origin_port = 0;
  bool fetch = true;
  std::mutex lock;                          // the parked workers and the open transactions
  std::vector<FloorWorker*> idle;
  std::map<uint64_t, FloorWorker*> open;    // (phone port, TID) -> worker waiting for the Ack
};

uint64_t TransactionKey(const sockaddr_in& peer, uint16_t tid) {
  return static_cast<uint64_t>(ntohs(peer.sin_port)) << 16 | (tid & 0x7FFF);
}

// One loopback TCP connection per Get, "Connection: close", read to the end.
std::string FloorFetch(uint16_t port) {
  std::string response;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    static const std::string request =
        "GET /deck.wml HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t got;
    while ((got = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return response;
}

void FloorServe(FloorServer& server, FloorWorker& w) {
  const std::vector<uint8_t>& in = w.invoke;
  if (in.size() < 5) return;
  const uint16_t tid = static_cast<uint16_t>((in[1] << 8) | in[2]);
  std::vector<uint8_t> result = {0x12, static_cast<uint8_t>(in[1] | 0x80), in[2]};
  if (in[4] == 0x01) {
    result.insert(result.end(), {0x02, 0x00, 0x00, 0x00});  // ConnectReply
  } else {
    std::string body = server.fetch ? FloorFetch(server.origin_port) : std::string(kDeck);
    const size_t header_end = body.find("\r\n\r\n");
    if (header_end != std::string::npos) body.erase(0, header_end + 4);
    result.insert(result.end(), {0x04, 0x20, 0x01, 0x88});  // Reply, 200, text/vnd.wap.wml
    result.insert(result.end(), body.begin(), body.end());
  }
  const uint64_t key = TransactionKey(w.peer, tid);
  w.acked.Clear();
  {
    std::lock_guard<std::mutex> guard(server.lock);
    server.open[key] = &w;
  }
  sendto(server.udp, result.data(), result.size(), 0, reinterpret_cast<const sockaddr*>(&w.peer), sizeof w.peer);
  w.acked.Wait(5);
  std::lock_guard<std::mutex> guard(server.lock);
  server.open.erase(key);
}

void FloorWorkerThread(FloorServer& server, std::unique_ptr<FloorWorker> w) {
  for (;;) {
    FloorServe(server, *w);
    w->parked.Clear();
    {
      std::lock_guard<std::mutex> guard(server.lock);
      server.idle.push_back(w.get());
    }
    while (!w->parked.Wait(30)) {
    }
  }
}

// Serves Connects and Gets on 127.0.0.1:port until killed.
int FloorServerMain(uint16_t port, uint16_t origin_port, bool fetch) {
  FloorServer server;
  server.origin_port = origin_port;
  server.fetch = fetch;
  server.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 1 << 20;
  setsockopt(server.udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const sockaddr_in local = Loopback(port);
  if (bind(server.udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 1;
  uint8_t buf[65536];
  for (;;) {
    pollfd p{server.udp, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) continue;
    for (int batch = 0; batch < 32; ++batch) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n =
          recvfrom(server.udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) break;
      if (n < 3) continue;
      const uint8_t type = (buf[0] >> 3) & 7;
      if (type == 3) {  // Ack: to the worker that waits for it
        FloorWorker* w = nullptr;
        {
          std::lock_guard<std::mutex> guard(server.lock);
          const auto it = server.open.find(TransactionKey(from, static_cast<uint16_t>((buf[1] << 8) | buf[2])));
          if (it != server.open.end()) w = it->second;
        }
        if (w) w->acked.Set();
        continue;
      }
      if (type != 1) continue;
      FloorWorker* w = nullptr;
      {
        std::lock_guard<std::mutex> guard(server.lock);
        if (!server.idle.empty()) {
          w = server.idle.back();
          server.idle.pop_back();
        }
      }
      if (w) {
        w->invoke.assign(buf, buf + n);
        w->peer = from;
        w->parked.Set();
      } else {
        auto fresh = std::make_unique<FloorWorker>();
        fresh->invoke.assign(buf, buf + n);
        fresh->peer = from;
        std::thread(FloorWorkerThread, std::ref(server), std::move(fresh)).detach();
      }
    }
  }
}

// --- measuring a server process ---

// Voluntary and involuntary context switches summed over the threads of
// pid (threads that ended are not counted).
void ContextSwitches(long pid, uint64_t& voluntary, uint64_t& involuntary) {
  voluntary = involuntary = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary += std::stoull(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) involuntary += std::stoull(line.substr(27));
    }
  }
  closedir(dir);
}

// Counts the system calls of pid with perf while it runs; Stop gives the
// count, or -1 when perf is missing or may not count.
class SyscallCounter {
 public:
  explicit SyscallCounter(long pid) {
    if (pid <= 0) return;
    char name[] = "/tmp/wsp_get_bench_perfXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    close(fd);
    file_ = name;
    const std::string pid_text = std::to_string(pid);
    const char* argv[] = {"perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", file_.c_str(),
                          "-p", pid_text.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (posix_spawnp(&child, "perf", &actions, nullptr, const_cast<char**>(argv), environ) == 0) perf_ = child;
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches
  }
  double Stop() {
    double count = -1;
    if (perf_ > 0) {
      kill(perf_, SIGINT);
      int status = 0;
      waitpid(perf_, &status, 0);
      std::ifstream in(file_);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
        const std::string first = line.substr(0, line.find(','));
        if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) count = std::stod(first);
      }
    }
    if (!file_.empty()) unlink(file_.c_str());
    return count;
  }

 private:
  pid_t perf_ = -1;
  std::string file_;
};

struct RoundResult {
  uint64_t sent = 0, answered = 0, lost = 0, bad = 0;
  double elapsed = 0, p50 = 0, p99 = 0;
  double cpu_us = -1;        // server CPU per Get, microseconds
  double switches = -1;      // voluntary + involuntary context switches per Get
  double voluntary = -1;     // of which voluntary
  double syscalls = -1;      // system calls per Get
};

// One round of phones against the server at target_port (process pid).
RoundResult RunRound(const Options& o, const std::vector<uint8_t>& get, long pid) {
  std::vector<std::vector<Phone>> groups(static_cast<size_t>(o.threads));
  for (int i = 0; i < o.phones; ++i) {
    Phone phone;
    phone.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(phone.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    phone.tid = static_cast<uint16_t>(i * 7);
    groups[static_cast<size_t>(i % o.threads)].push_back(phone);
  }
  Totals totals;
  SyscallCounter syscalls(pid);
  uint64_t v0 = 0, i0 = 0, v1 = 0, i1 = 0;
  ContextSwitches(pid, v0, i0);
  const double cpu_before = CpuSeconds(pid);
  const auto begin = Clock::now();
  const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (auto& group : groups) threads.emplace_back([&group, &get, end, &totals] { RunPhones(group, get, end, totals); });
  for (auto& t : threads) t.join();
  RoundResult r;
  r.elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu_after = CpuSeconds(pid);
  ContextSwitches(pid, v1, i1);
  const double calls = syscalls.Stop();
  for (auto& group : groups)
    for (Phone& p : group) close(p.fd);
  r.sent = totals.sent.load();
  r.answered = totals.answered.load();
  r.lost = totals.lost.load();
  r.bad = totals.bad.load();
  r.p50 = Percentile(totals.latencies_ms, 0.50);
  r.p99 = Percentile(totals.latencies_ms, 0.99);
  if (r.answered > 0) {
    const double n = static_cast<double>(r.answered);
    if (cpu_before >= 0 && cpu_after >= 0) r.cpu_us = (cpu_after - cpu_before) * 1e6 / n;
    if (pid > 0) {
      r.voluntary = static_cast<double>(v1 - v0) / n;
      r.switches = static_cast<double>((v1 - v0) + (i1 - i0)) / n;
    }
    // The count starts a little before the phones and ends a little after
    // them, while the server is idle (a few calls).
    if (calls >= 0) r.syscalls = calls / n;
  }
  return r;
}

void Print(const char* who, const RoundResult& r) {
  printf("%s: sent %llu, answered %llu, lost %llu, bad %llu in %.1f s\n", who,
         static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.answered),
         static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.bad), r.elapsed);
  printf("%s: Gets answered per second: %.0f\n", who, static_cast<double>(r.answered) / r.elapsed);
  printf("%s: latency p50 %.2f ms, p99 %.2f ms\n", who, r.p50, r.p99);
  if (r.cpu_us >= 0) printf("%s: CPU per Get: %.1f us\n", who, r.cpu_us);
  if (r.switches >= 0)
    printf("%s: context switches per Get: %.2f (%.2f voluntary)\n", who, r.switches, r.voluntary);
  if (r.syscalls >= 0) printf("%s: system calls per Get: %.1f\n", who, r.syscalls);
}

// Starts this program as the floor server on a free UDP port; its pid, or
// -1. target_port is set to its port.
long StartFloorServer(uint16_t origin_port, bool fetch, uint16_t& port) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t n = sizeof a;
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
  close(probe);
  port = ntohs(a.sin_port);
  const std::string port_text = std::to_string(port), origin_text = std::to_string(origin_port);
  const char* argv[] = {"wsp_get_bench", "--floor-server", port_text.c_str(), origin_text.c_str(), fetch ? "1" : "0",
                        nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return child;
}

void StopFloorServer(long pid) {
  if (pid <= 0) return;
  kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(pid), &status, 0);
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--phones") o.phones = std::atoi(value.c_str());
    else if (key == "--threads") o.threads = std::atoi(value.c_str());
    else if (key == "--seconds") o.seconds = std::atof(value.c_str());
    else if (key == "--wait") o.wait = std::atof(value.c_str());
    else if (key == "--url") o.url = value;
    else if (key == "--gateway-pid") o.gateway_pid = std::atol(value.c_str());
    else if (key == "--floor") o.floor = std::atoi(value.c_str()) != 0;
    else return false;
  }
  return (argc % 2) == 1 && o.phones > 0 && o.threads > 0 && o.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--floor-server")
    return FloorServerMain(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<uint16_t>(std::atoi(argv[3])),
                           std::string(argv[4]) == "1");
  Options o;
  if (!Parse(argc, argv, o)) {
    fprintf(stderr,
            "usage: wsp_get_bench [--phones N] [--threads N] [--seconds S] [--url URL] [--gateway-pid PID] "
            "[--wait S] [--floor 0|1]\n");
    return 2;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> origin_threads;
  int origin_port = 0;
  if (o.url.empty()) {
    origin_port = StartOrigin(stop, origin_threads);
    if (origin_port <= 0) {
      fprintf(stderr, "cannot start the origin\n");
      return 1;
    }
    o.url = "http://127.0.0.1:" + std::to_string(origin_port) + "/deck.wml";
  }
  auto stop_origin = [&] {
    stop = true;
    for (auto& t : origin_threads) t.join();
  };
  if (!GatewayAnswers(o.wait)) {
    fprintf(stderr, "no ConnectReply from 127.0.0.1:%u within %.0f s\n", target_port, o.wait);
    stop_origin();
    return 1;
  }
  std::vector<uint8_t> get = {0x40};
  const std::vector<uint8_t> length = Uintvar(static_cast<uint32_t>(o.url.size()));
  get.insert(get.end(), length.begin(), length.end());
  get.insert(get.end(), o.url.begin(), o.url.end());

  printf("url %s\nphones %d, threads %d, %.1f s per round, load average %.2f\n", o.url.c_str(), o.phones, o.threads,
         o.seconds, LoadAverage());
  const RoundResult gateway = RunRound(o, get, o.gateway_pid);
  Print("gateway", gateway);
  // The lines of earlier versions, which scripts read.
  printf("Gets answered per second: %.0f\n", static_cast<double>(gateway.answered) / gateway.elapsed);
  printf("latency p50 %.2f ms, p99 %.2f ms\n", gateway.p50, gateway.p99);
  if (gateway.cpu_us >= 0) printf("gateway CPU per request: %.3f ms\n", gateway.cpu_us / 1000.0);

  if (o.floor && origin_port > 0) {
    for (const bool fetch : {true, false}) {
      uint16_t port = 0;
      const long floor_pid = StartFloorServer(static_cast<uint16_t>(origin_port), fetch, port);
      const uint16_t gateway_port = target_port;
      target_port = port;
      const char* who = fetch ? "floor" : "floor without fetch";
      if (floor_pid > 0 && GatewayAnswers(10)) {
        const RoundResult floor = RunRound(o, get, floor_pid);
        Print(who, floor);
        if (fetch && floor.cpu_us > 0 && gateway.cpu_us >= 0)
          printf("gateway CPU per Get / floor's: %.2f (gateway's own work %.1f us per Get)\n",
                 gateway.cpu_us / floor.cpu_us, gateway.cpu_us - floor.cpu_us);
      } else {
        fprintf(stderr, "%s: the floor server did not answer\n", who);
      }
      StopFloorServer(floor_pid);
      target_port = gateway_port;
    }
    printf("load average %.2f\n", LoadAverage());
  }
  stop_origin();
  return gateway.answered > 0 ? 0 : 1;
}
