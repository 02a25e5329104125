// Admission of accepted proxy connections. Every connection thread of the
// proxy and ICAP server serves one accepted connection, so the number of
// connections being served bounds the proxy's threads: past the cap a new
// connection is closed at once instead of taking a thread the machine may not
// have. A second cap bounds the connections of one client address that are
// waiting for or reading a request (the phase in which a client that sends
// nothing, or half a header line, holds a thread for nothing), so one client
// cannot take every thread from the others; it is enforced on the HTTP proxy
// listeners, not on the ICAP server, whose clients are the operator's caches
// (their connections are counted all the same).
// Called by the accept threads and the connection threads; one leaf lock of
// its own guards the per-address counts (no other lock is taken under it).
#pragma once
#include <cstdint>

// Connections served at once at most, whatever the machine allows.
inline constexpr uint32_t kProxyConnectionsMax = 3000;
// Connections of one client address waiting for or reading a request at most.
inline constexpr uint32_t kProxyClientWaitingMax = 100;

// The cap in force: kProxyConnectionsMax, lowered to half the machine's thread
// limit (the smallest of the kernel's threads-max and pid_max and the
// process's RLIMIT_NPROC) so that the rest of the gateway and the machine keep
// room. Read once, at the first call.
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
