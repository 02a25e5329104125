// Admission of accepted proxy connections: a count of the connections being
// served and, per client address, of those waiting for a request.
#include "gateway/proxy/connection_limits.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "platform/no_destroy.h"

namespace {

std::atomic<uint32_t> live{0};
std::atomic<uint32_t> peak{0};
std::atomic<uint32_t> refused{0};
std::atomic<uint32_t> cap_for_test{0};

// Guards waiting; a leaf: nothing else is locked while it is held. Never
// destroyed (threads may outlive the stop wait).
plat::NoDestroy<std::mutex> waiting_mutex;
std::mutex& waiting_lock = waiting_mutex.value;
plat::NoDestroy<std::unordered_map<uint32_t, uint32_t>> waiting_map;
std::unordered_map<uint32_t, uint32_t>& waiting = waiting_map.value;
// The address of each admitted socket, guarded by waiting_lock.
plat::NoDestroy<std::unordered_map<int, uint32_t>> admitted_map;
std::unordered_map<int, uint32_t>& admitted = admitted_map.value;

// Lowers the waiting count of address; holds waiting_lock (caller).
void LowerWaiting(uint32_t address) {
  const auto it = waiting.find(address);
  if (it == waiting.end()) return;
  if (--it->second == 0) waiting.erase(it);
}

// A number from a one-line file of /proc, or fallback.
uint64_t ReadNumber(const char* path, uint64_t fallback) {
  FILE* f = std::fopen(path, "re");
  if (!f) return fallback;
  unsigned long long n = 0;
  const int got = std::fscanf(f, "%llu", &n);
  std::fclose(f);
  return got == 1 && n > 0 ? n : fallback;
}

uint32_t ComputeCap() {
  uint64_t limit = ReadNumber("/proc/sys/kernel/threads-max", UINT32_MAX);
  const uint64_t pids = ReadNumber("/proc/sys/kernel/pid_max", UINT32_MAX);
  if (pids < limit) limit = pids;
  rlimit nproc{};
  if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY && nproc.rlim_cur < limit)
    limit = nproc.rlim_cur;
  uint64_t cap = limit / 2;
  if (cap > kProxyConnectionsMax) cap = kProxyConnectionsMax;
  if (cap < 1) cap = 1;
  return static_cast<uint32_t>(cap);
}

void Refuse(uint32_t address, const char* why, uint32_t count) {
  const uint32_t total = refused.fetch_add(1) + 1;
  if (!DebugOn()) return;
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  DebugLogf("HTTP Proxy:  Connection from %s refused -- %u %s (%u refused)", text, count, why, total);
}

}  // namespace

uint32_t ProxyConnectionCap() {
  const uint32_t test = cap_for_test.load();
  if (test != 0) return test;
  static const uint32_t cap = ComputeCap();
  return cap;
}

int ProxyAdmitConnection(int sock, uint32_t address, bool per_client) {
  const uint32_t cap = ProxyConnectionCap();
  uint32_t now = live.load();
  do {
    if (now >= cap) {
      Refuse(address, "connections served", now);
      return 0;
    }
  } while (!live.compare_exchange_weak(now, now + 1));
  uint32_t high = peak.load();
  while (high < now + 1 && !peak.compare_exchange_weak(high, now + 1)) {
  }
  uint32_t mine = 0;
  {
    std::lock_guard<std::mutex> lock(waiting_lock);
    uint32_t& count = waiting[address];
    mine = count;
    if (!per_client || count < kProxyClientWaitingMax) {
      ++count;
      admitted[sock] = address;
      return 1;
    }
    if (count == 0) waiting.erase(address);
  }
  live.fetch_sub(1);
  Refuse(address, "connections of this address wait for a request", mine);
  return 0;
}

void ProxyClientWaiting(uint32_t address) {
  std::lock_guard<std::mutex> lock(waiting_lock);
  ++waiting[address];
}

uint32_t ProxyAdmittedAddress(int sock) {
  std::lock_guard<std::mutex> lock(waiting_lock);
  const auto it = admitted.find(sock);
  return it == admitted.end() ? 0 : it->second;
}

void ProxyClientDoneWaiting(uint32_t address) {
  std::lock_guard<std::mutex> lock(waiting_lock);
  LowerWaiting(address);
}

void ProxyConnectionEnded(int sock, bool was_waiting) {
  {
    std::lock_guard<std::mutex> lock(waiting_lock);
    const auto it = admitted.find(sock);
    if (it == admitted.end()) return;  // never admitted: nothing was counted
    if (was_waiting) LowerWaiting(it->second);
    admitted.erase(it);
  }
  uint32_t now = live.load();
  while (now > 0 && !live.compare_exchange_weak(now, now - 1)) {
  }
}

void ProxyWakeConnections() {
  // Under the lock a listed descriptor is still open: a connection leaves the
  // list before its socket is closed, so its number cannot have been reused.
  std::lock_guard<std::mutex> lock(waiting_lock);
  for (const auto& [sock, address] : admitted) shutdown(sock, SHUT_RD);
}

uint32_t ProxyConnectionsPeakSinceLastCall() {
  const uint32_t high = peak.exchange(live.load());
  const uint32_t now = live.load();
  return high > now ? high : now;
}

uint32_t ProxyConnectionsLive() { return live.load(); }
uint32_t ProxyConnectionsRefused() { return refused.load(); }

void SetProxyConnectionCapForTest(uint32_t cap) { cap_for_test.store(cap); }
