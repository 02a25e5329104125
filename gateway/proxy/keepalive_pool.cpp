// Server keep-alive pool. Runs on connection threads and the proxy settings
// thread; the keep-alive lock guards the list and nothing else is locked
// inside it.
#include "gateway/proxy/keepalive_pool.h"

#include <unistd.h>

#include <new>

#include "gateway/proxy/proxy_settings.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/no_destroy.h"

namespace {

// The longest age a setting can give, ms (about 24 days): keeps the unsigned
// age test meaningful across the tick's wrap.
constexpr uint64_t kAgeLimitMaxMs = 0x7FFFFFFF;

HttpKeepAliveList& Pool() {
  static plat::NoDestroy<HttpKeepAliveList> pool;
  return pool.value;
}

}  // namespace

void HttpKeepAliveList::Add(const char* host, uint16_t port, int sock, Clock now, uint32_t max) {
  // The connections pushed out are closed once the lock is released: a close
  // can take a while (the kernel sends the FIN), and every connection thread
  // that gives back or takes a connection waits for this lock.
  std::list<Entry> out;
  {
    plat::CritSecLock lock(lock_);
    try {
      entries_.push_back(Entry{host ? host : "", port, sock, now()});
    } catch (const std::bad_alloc&) {
      close(sock);
    }
    while (entries_.size() > max && !entries_.empty()) out.splice(out.end(), entries_, entries_.begin());
  }
  for (const Entry& e : out) close(e.sock);
}

int HttpKeepAliveList::Get(const char* host, uint16_t port, Clock now, uint32_t age_limit_ms) {
  if (!host) host = "";
  plat::CritSecLock lock(lock_);
  const uint32_t at = now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (at - it->stored > age_limit_ms) {
      close(it->sock);
      it = entries_.erase(it);
      continue;
    }
    if (it->port == port && plat::EqualsNoCase(it->host, host)) {
      const int sock = it->sock;
      entries_.erase(it);
      return sock;
    }
    ++it;
  }
  return -1;
}

uint32_t HttpKeepAliveList::Count() const {
  plat::CritSecLock lock(lock_);
  return static_cast<uint32_t>(entries_.size());
}

void HttpKeepAliveList::CloseAll() {
  plat::CritSecLock lock(lock_);
  for (const Entry& e : entries_) close(e.sock);
  entries_.clear();
}

int GetHttpKeepAlive(const char* host, uint16_t port) {
  const uint64_t limit = static_cast<uint64_t>(ProxySettingsNow()->KeepAliveToServer) * 1000;
  return Pool().Get(host, port, plat::TickMs,
                    static_cast<uint32_t>(limit < kAgeLimitMaxMs ? limit : kAgeLimitMaxMs));
}

void AddHttpKeepAlive(const char* host, uint16_t port, int sock) {
  if (sock < 0) return;
  Pool().Add(host, port, sock, plat::TickMs, ProxySettingsNow()->KeepAliveQMax);
}

uint32_t HttpKeepAliveCount() { return Pool().Count(); }

void FreeHttpKeepAliveList() { Pool().CloseAll(); }
