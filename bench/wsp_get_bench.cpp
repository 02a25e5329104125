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
//   wsp_get_bench [--phones 200] [--threads 4] [--seconds 10] [--url URL]
//       [--gateway-pid PID] [--wait 15]
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kWtpPort = 9201;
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
  const sockaddr_in to = Loopback(kWtpPort);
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

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--phones") o.phones = std::atoi(value.c_str());
    else if (key == "--threads") o.threads = std::atoi(value.c_str());
    else if (key == "--seconds") o.seconds = std::atof(value.c_str());
    else if (key == "--wait") o.wait = std::atof(value.c_str());
    else if (key == "--url") o.url = value;
    else if (key == "--gateway-pid") o.gateway_pid = std::atol(value.c_str());
    else return false;
  }
  return (argc % 2) == 1 && o.phones > 0 && o.threads > 0 && o.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    fprintf(stderr,
            "usage: wsp_get_bench [--phones N] [--threads N] [--seconds S] [--url URL] [--gateway-pid PID] "
            "[--wait S]\n");
    return 2;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> origin_threads;
  if (o.url.empty()) {
    const int port = StartOrigin(stop, origin_threads);
    if (port <= 0) {
      fprintf(stderr, "cannot start the origin\n");
      return 1;
    }
    o.url = "http://127.0.0.1:" + std::to_string(port) + "/deck.wml";
  }
  if (!GatewayAnswers(o.wait)) {
    fprintf(stderr, "no ConnectReply from 127.0.0.1:%u within %.0f s\n", kWtpPort, o.wait);
    stop = true;
    for (auto& t : origin_threads) t.join();
    return 1;
  }
  std::vector<uint8_t> get = {0x40};
  const std::vector<uint8_t> length = Uintvar(static_cast<uint32_t>(o.url.size()));
  get.insert(get.end(), length.begin(), length.end());
  get.insert(get.end(), o.url.begin(), o.url.end());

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
  const double cpu_before = CpuSeconds(o.gateway_pid);
  const auto begin = Clock::now();
  const Clock::time_point end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (auto& group : groups) threads.emplace_back([&group, &get, end, &totals] { RunPhones(group, get, end, totals); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu_after = CpuSeconds(o.gateway_pid);
  stop = true;
  for (auto& t : origin_threads) t.join();
  for (auto& group : groups)
    for (Phone& p : group) close(p.fd);

  const uint64_t answered = totals.answered.load();
  printf("url %s\nphones %d, threads %d, %.1f s\n", o.url.c_str(), o.phones, o.threads, elapsed);
  printf("sent %llu, answered %llu, lost %llu, bad %llu\n", static_cast<unsigned long long>(totals.sent.load()),
         static_cast<unsigned long long>(answered), static_cast<unsigned long long>(totals.lost.load()),
         static_cast<unsigned long long>(totals.bad.load()));
  printf("Gets answered per second: %.0f\n", static_cast<double>(answered) / elapsed);
  printf("latency p50 %.2f ms, p99 %.2f ms\n", Percentile(totals.latencies_ms, 0.50),
         Percentile(totals.latencies_ms, 0.99));
  if (cpu_before >= 0 && cpu_after >= 0 && answered > 0)
    printf("gateway CPU per request: %.3f ms\n", (cpu_after - cpu_before) * 1000.0 / static_cast<double>(answered));
  return answered > 0 ? 0 : 1;
}
