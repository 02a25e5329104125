// Server keep-alive pool HttpKeepAliveList: idle connections to content
// servers and to the upstream proxy, kept after a response that allowed it
// for the next request to the same host and port, oldest first. Connection
// threads take (GetHttpKeepAlive) and give back (AddHttpKeepAlive); the proxy
// settings thread sweeps expired entries every 15 seconds with a lookup that
// matches nothing. Every operation runs under the keep-alive lock, which is
// taken with no other lock held and takes none inside: expired sockets are
// closed under it (those pushed out by an add after it), and no log line is
// written there.
#pragma once
#include <cstdint>
#include <list>
#include <string>

#include "platform/crit_sec.h"

// One pool: a FIFO of idle connections with the time each was stored. The
// clock and the limits come from the caller, so the rules can be tested
// without waiting. The clock is read under the lock: a time read before it
// could be older than an entry stored meanwhile by another thread, which
// would then count as stored "later" than now and be closed as expired.
// Thread-safe.
class HttpKeepAliveList {
 public:
  // Milliseconds of a wrapping 32-bit tick (plat::TickMs, or a test's clock).
  using Clock = uint32_t (*)();

  HttpKeepAliveList() = default;
  HttpKeepAliveList(const HttpKeepAliveList&) = delete;
  HttpKeepAliveList& operator=(const HttpKeepAliveList&) = delete;

  // Appends sock (connected to host and port), stored at now(); then closes
  // the oldest entries while more than max are held. Takes over sock in
  // every case (max 0 closes it at once).
  void Add(const char* host, uint16_t port, int sock, Clock now, uint32_t max);

  // The oldest alive entry for host (any case) and port, taken off the pool:
  // its socket, which the caller then owns; -1 when there is none. Expired
  // entries met on the way are closed and dropped; an entry is alive while
  // now() - stored <= age_limit_ms (unsigned, so the tick's wrap is harmless).
  int Get(const char* host, uint16_t port, Clock now, uint32_t age_limit_ms);

  // Entries held.
  uint32_t Count() const;

  // Closes and drops every entry.
  void CloseAll();

 private:
  struct Entry {
    std::string host;
    uint16_t port;
    int sock;
    uint32_t stored;
  };
  mutable plat::CritSec lock_;  // the keep-alive lock
  std::list<Entry> entries_;    // head = oldest
};

// The process's pool, with the tick clock, KeepAliveQMax and
// KeepAliveToServer of the proxy settings.

// A pooled connection to host and port (taken off the pool: the caller owns
// it and tests it before use), or -1 when there is none.
int GetHttpKeepAlive(const char* host, uint16_t port);

// Hands sock, connected to host and port, to the pool, which owns it from
// then on: pooled, or closed when the pool is full (the oldest goes first).
void AddHttpKeepAlive(const char* host, uint16_t port, int sock);

// Connections held in the process's pool.
uint32_t HttpKeepAliveCount();

// Closes every pooled connection (at the stop, once the threads have ended;
// tests).
void FreeHttpKeepAliveList();
