// Admission of accepted proxy connections. Every connection thread of the
// proxy and ICAP server serves one accepted connection, so the number of
// connections being served bounds the proxy's threads: past the cap a new
// connection is closed at once instead of taking a thread, descriptors or
// memory the machine may not have. A second cap bounds the connections of one client address that are
// waiting for or reading a request (the phase in which a client that sends
// nothing, or half a header line, holds a thread for nothing), so one client
// cannot take every thread from the others; it is enforced on the HTTP proxy
// listeners, not on the ICAP server, whose clients are the operator's caches
// (their connections are counted all the same).
// Called by the accept threads and the connection threads; one leaf lock of
// its own guards the per-address counts (no other lock is taken under it).
#pragma once
#include <cstdint>

// Connections of one client address waiting for or reading a request at most.
inline constexpr uint32_t kProxyClientWaitingMax = 100;

// What the machine and the process allow, as read when the cap is computed.
// 0 in a field: no such limit (unlimited, or not readable).
struct ProxyMachineLimits {
  uint64_t threads_max = 0;    // kernel.threads-max
  uint64_t pid_max = 0;        // kernel.pid_max (every thread takes an id)
  uint64_t nproc = 0;          // RLIMIT_NPROC (threads of the gateway's user)
  uint64_t cgroup_pids = 0;    // pids.max of the gateway's cgroup
  uint64_t nofile = 0;         // RLIMIT_NOFILE
  uint64_t memory = 0;         // bytes: MemTotal, or the cgroup's memory limit when lower
  uint64_t map_count = 0;      // vm.max_map_count
  uint64_t address_space = 0;  // bytes: RLIMIT_AS
  uint64_t commit_limit = 0;   // bytes: CommitLimit, only when vm.overcommit_memory is 2 (strict)
};

// Share of each limit that the proxy's connections may take, and what one
// connection costs of it. Each connection is served by a thread of its own
// (one thread id), holds its client socket (one descriptor; a quarter of the
// limit stays for the server connections of those forwarding a request, the
// server keep-alive pool, listeners and logs: a request that finds no
// descriptor for its server connection gets an answer, not a hang), has a
// stack and an alternate signal stack (at most three mappings with the
// stack's guard page, their address space, and their whole size under strict
// overcommit), and may hold up to a compressing relay's buffers in memory.
inline constexpr uint64_t kProxyMemoryEach = 256 * 1024;
inline constexpr uint64_t kProxyMappingsKept = 1024;    // program, libraries, heaps, other threads
inline constexpr uint64_t kProxyMappingsEach = 3;

// The cap for the limits given: the smallest of
// - half the smallest thread limit (threads-max, pid_max, RLIMIT_NPROC, the
//   cgroup's pids.max), leaving the other half to the rest of the gateway and
//   the machine;
// - three quarters of RLIMIT_NOFILE;
// - half the memory over kProxyMemoryEach;
// - what vm.max_map_count leaves after kProxyMappingsKept, over
//   kProxyMappingsEach;
// - half of RLIMIT_AS, and half of a strict CommitLimit, over a thread's
//   stack and alternate stack;
// at least 1, at most UINT32_MAX. *binding, when given, names the limit that
// set it ("threads", "descriptors", "memory", "mappings", "address space",
// "commit limit", or "none").
uint32_t ComputeProxyConnectionCap(const ProxyMachineLimits& limits, const char** binding = nullptr);

// The limits of this machine and process now (/proc, /sys/fs/cgroup, getrlimit).
ProxyMachineLimits ReadProxyMachineLimits();

// The cap in force: ComputeProxyConnectionCap of the limits read at the first
// call (the first connection accepted); the debug log names it once.
uint32_t ProxyConnectionCap();

// Takes the accepted connection sock from address (network byte order) into
// the count, as waiting for its first request, and remembers its address
// (the peer may be gone before the connection thread asks for it). 0 when
// refused: the caller closes it at once. per_client: the per-address cap
// applies.
int ProxyAdmitConnection(int sock, uint32_t address, bool per_client);

// The address sock was admitted with; 0 when it was not admitted.
uint32_t ProxyAdmittedAddress(int sock);

// A connection of address starts or ends waiting for / reading a request.
void ProxyClientWaiting(uint32_t address);
void ProxyClientDoneWaiting(uint32_t address);

// The admitted connection sock ends (call before closing it): uncounted, and
// its address's waiting count lowered when waiting is true.
void ProxyConnectionEnded(int sock, bool waiting);

// The stop: shuts the receiving side of every admitted connection down, so a
// connection thread waiting for a request wakes at once (its wait has no
// periodic wake-up). Sends nothing to the peers; the threads close as usual.
void ProxyWakeConnections();

// The most connections served at once since the last call (at least the
// number served now); the call starts the next period at the number served now.
uint32_t ProxyConnectionsPeakSinceLastCall();

// Connections served now, and connections refused since the start.
uint32_t ProxyConnectionsLive();
uint32_t ProxyConnectionsRefused();

// Test seam: replaces the cap (0 restores the computed one).
void SetProxyConnectionCapForTest(uint32_t cap);
