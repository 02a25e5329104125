// Admission of accepted proxy connections: a count of the connections being
// served and, per client address, of those waiting for a request.
#include "gateway/proxy/connection_limits.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "platform/no_destroy.h"
#include "platform/threads.h"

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

// The number a one-line file (of /proc or /sys) starts with; 0 when the file
// cannot be read or says "max" (no limit).
uint64_t ReadNumber(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return 0;
  unsigned long long n = 0;
  const int got = std::fscanf(f, "%llu", &n);
  std::fclose(f);
  return got == 1 ? n : 0;
}

// A "Name:  N kB" line of /proc/meminfo, in bytes; 0 when absent.
uint64_t MemInfoBytes(const char* name) {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[256];
  uint64_t bytes = 0;
  const size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, length) != 0 || line[length] != ':') continue;
    unsigned long long kib = 0;
    if (std::sscanf(line + length + 1, "%llu", &kib) == 1) bytes = kib * 1024;
    break;
  }
  std::fclose(f);
  return bytes;
}

// A cgroup limit far above any machine is the controller's "no limit".
uint64_t CgroupLimit(uint64_t value) { return value >= (uint64_t{1} << 60) ? 0 : value; }

// The limits of the process's own cgroup: pids.max and the memory limit, for
// the unified hierarchy (one "0::path" line) or the v1 controllers.
void ReadCgroupLimits(ProxyMachineLimits* limits) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    uint64_t pids = 0;
    uint64_t memory = 0;
    if (controllers.empty()) {
      pids = ReadNumber("/sys/fs/cgroup" + path + "/pids.max");
      memory = ReadNumber("/sys/fs/cgroup" + path + "/memory.max");
    } else {
      std::string names = "," + controllers + ",";
      if (names.find(",pids,") != std::string::npos) pids = ReadNumber("/sys/fs/cgroup/pids" + path + "/pids.max");
      if (names.find(",memory,") != std::string::npos)
        memory = ReadNumber("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
    }
    pids = CgroupLimit(pids);
    memory = CgroupLimit(memory);
    if (pids != 0 && (limits->cgroup_pids == 0 || pids < limits->cgroup_pids)) limits->cgroup_pids = pids;
    if (memory != 0 && (limits->memory == 0 || memory < limits->memory)) limits->memory = memory;
  }
}

// The soft limit of resource, 0 when unlimited or unreadable.
uint64_t SoftLimit(int resource) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return r.rlim_cur;
}

// The smaller of a term so far and another (0: no limit).
void Lower(uint64_t term, const char* name, uint64_t* cap, const char** binding) {
  if (term < *cap) {
    *cap = term;
    *binding = name;
  }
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

uint32_t ComputeProxyConnectionCap(const ProxyMachineLimits& limits, const char** binding) {
  const char* name = "none";
  uint64_t cap = UINT32_MAX;
  uint64_t threads = 0;
  for (uint64_t limit : {limits.threads_max, limits.pid_max, limits.nproc, limits.cgroup_pids})
    if (limit != 0 && (threads == 0 || limit < threads)) threads = limit;
  if (threads != 0) Lower(threads / 2, "threads", &cap, &name);
  if (limits.nofile != 0) Lower(limits.nofile - limits.nofile / 4, "descriptors", &cap, &name);
  if (limits.memory != 0) Lower(limits.memory / 2 / kProxyMemoryEach, "memory", &cap, &name);
  if (limits.map_count != 0) {
    const uint64_t left = limits.map_count > kProxyMappingsKept ? limits.map_count - kProxyMappingsKept : 0;
    Lower(left / kProxyMappingsEach, "mappings", &cap, &name);
  }
  const uint64_t stacks = plat::kThreadStackSize + plat::kThreadAltStackSize;
  if (limits.address_space != 0) Lower(limits.address_space / 2 / stacks, "address space", &cap, &name);
  if (limits.commit_limit != 0) Lower(limits.commit_limit / 2 / stacks, "commit limit", &cap, &name);
  if (cap < 1) cap = 1;
  if (binding) *binding = name;
  return static_cast<uint32_t>(cap);
}

ProxyMachineLimits ReadProxyMachineLimits() {
  ProxyMachineLimits limits;
  limits.threads_max = ReadNumber("/proc/sys/kernel/threads-max");
  limits.pid_max = ReadNumber("/proc/sys/kernel/pid_max");
  limits.nproc = SoftLimit(RLIMIT_NPROC);
  limits.nofile = SoftLimit(RLIMIT_NOFILE);
  limits.memory = MemInfoBytes("MemTotal");
  ReadCgroupLimits(&limits);
  limits.map_count = ReadNumber("/proc/sys/vm/max_map_count");
  limits.address_space = SoftLimit(RLIMIT_AS);
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  if (overcommit >> mode && mode == 2) limits.commit_limit = MemInfoBytes("CommitLimit");
  return limits;
}

uint32_t ProxyConnectionCap() {
  const uint32_t test = cap_for_test.load();
  if (test != 0) return test;
  static const uint32_t cap = [] {
    const char* binding = "none";
    const uint32_t computed = ComputeProxyConnectionCap(ReadProxyMachineLimits(), &binding);
    DebugLogf("HTTP Proxy:  At most %u connections served at once (limited by %s)", computed, binding);
    return computed;
  }();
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
