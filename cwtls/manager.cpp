// The server manager: the connections keyed by their address 4-tuple, the
// half-open handshake caps, the send budget per source address, the timeouts
// and the purge, and the two entry points the glue drives from many worker
// threads at once.
//
// Locking: the manager's shared mutex guards the tables and the half-open
// bookkeeping; each connection's own mutex guards its state. A connection is
// found under the shared lock, then driven under its own lock with the
// manager's released; the transport and event callbacks run afterwards with
// no lock held, on the calling thread, so they may call back into the
// manager. A connection is removed from the tables only after the datagrams
// it produced were handed to the transport (their callback can still ask for
// its address). The send budget has a mutex of its own, taken with no other
// lock held.
#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "cwtls/connection.h"
#include "cwtls/cwtls.h"
#include "cwtls/record_header.h"
#include "cwtls/send_budget.h"
#include "cwtls/server_objects.h"

namespace {

using cwtls::Clock;
using cwtls::Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

struct AddressKey {
  std::uint64_t remote;
  std::uint64_t local;
  bool operator==(const AddressKey &o) const = default;
};

struct AddressHash {
  size_t operator()(const AddressKey &k) const {
    return std::hash<std::uint64_t>()(k.remote * 0x9E3779B97F4A7C15ULL ^ k.local);
  }
};

AddressKey key_of(const CWTLS_ConnectionAddress &a) {
  return {std::uint64_t(a.remote_address) << 16 | a.remote_port,
          std::uint64_t(a.local_address) << 16 | a.local_port};
}

std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

std::int64_t ticks_of(std::chrono::seconds s) {
  return std::chrono::duration_cast<Clock::duration>(s).count();
}

// Whether a datagram for no connection starts a handshake: its first record
// is a plain handshake record whose first message is a ClientHello.
bool begins_handshake(std::span<const std::uint8_t> datagram) {
  const auto records = cwtls::split_records(datagram);
  return !records.empty() && !records[0].ciphered &&
         records[0].type == cwtls::content::kHandshake && !records[0].payload.empty() &&
         records[0].payload[0] == 1;
}

}  // namespace

struct CWTLS_Manager {
  CWTLS_ServerSupport *support = nullptr;
  CWTLS_TransportCallbacks transport{};
  CWTLS_EventCallbacks events{};
  void *context = nullptr;
  std::atomic<std::uint32_t> timeout_seconds{1800};
  std::atomic<std::uint32_t> handshake_seconds{60};

  std::shared_mutex mu;
  std::unordered_map<AddressKey, ConnectionPtr, AddressHash> by_address;
  std::unordered_map<CWTLS_ConnectionId, ConnectionPtr> by_id;
  CWTLS_ConnectionId next_id = 1;
  std::map<std::uint64_t, ConnectionPtr> half_open;  // oldest first
  std::unordered_map<std::uint32_t, size_t> half_open_per_source;
  std::uint64_t next_order = 1;
  size_t max_half_open_per_source = 32;
  size_t max_half_open = 4096;
  // Established connections, capped like the half-open ones (the one idle
  // longest goes first).
  size_t established = 0;
  std::unordered_map<std::uint32_t, size_t> established_per_source;
  size_t max_established_per_source = 128;
  size_t max_established = 8192;

  // What may be sent toward handshakes that have not completed, per source
  // address (see send_budget.h).
  std::mutex budget_mu;
  cwtls::SendBudgets budgets;  // under budget_mu
  // Told, with no lock held, of the datagrams the budget refused (at most
  // once a minute).
  std::atomic<void (*)(const char *)> notice{nullptr};

  std::chrono::seconds timeout() const { return std::chrono::seconds(timeout_seconds.load()); }

  ConnectionPtr find(const AddressKey &key) {
    std::shared_lock lock(mu);
    auto it = by_address.find(key);
    return it == by_address.end() ? nullptr : it->second;
  }

  // Caller holds mu exclusively.
  void untrack(Connection &c) {
    if (c.half_open_order == 0) {
      return;
    }
    half_open.erase(c.half_open_order);
    auto it = half_open_per_source.find(c.address().remote_address);
    if (it != half_open_per_source.end() && --it->second == 0) {
      half_open_per_source.erase(it);
    }
    c.half_open_order = 0;
  }

  // Caller holds mu exclusively.
  void uncount_established(Connection &c) {
    if (!c.counted_established) {
      return;
    }
    --established;
    auto it = established_per_source.find(c.address().remote_address);
    if (it != established_per_source.end() && --it->second == 0) {
      established_per_source.erase(it);
    }
    c.counted_established = false;
  }

  // The established connection idle longest (of one source, or of all when
  // source is null), other than keep; null when none. Caller holds mu.
  ConnectionPtr longest_idle(const ConnectionPtr &keep, const std::uint32_t *source) {
    ConnectionPtr found;
    for (auto &[key, c] : by_address) {
      if (c == keep || !c->counted_established ||
          (source != nullptr && c->address().remote_address != *source)) {
        continue;
      }
      if (!found || c->last_activity.load() < found->last_activity.load()) {
        found = c;
      }
    }
    return found;
  }

  // Counts c as established, first dropping the established connections idle
  // longest of its source and then of all sources while a cap is reached.
  // Caller holds mu exclusively.
  void count_established(const ConnectionPtr &c) {
    if (c->counted_established) {
      return;
    }
    const std::uint32_t source = c->address().remote_address;
    while (established_per_source[source] >= max_established_per_source) {
      ConnectionPtr v = longest_idle(c, &source);
      if (!v) {
        break;
      }
      remove_locked(v);
    }
    while (established >= max_established) {
      ConnectionPtr v = longest_idle(c, nullptr);
      if (!v) {
        break;
      }
      remove_locked(v);
    }
    c->counted_established = true;
    ++established;
    ++established_per_source[source];
  }

  // Caller holds mu exclusively.
  void remove_locked(const ConnectionPtr &c) {
    untrack(*c);
    uncount_established(*c);
    auto it = by_address.find(key_of(c->address()));
    if (it != by_address.end() && it->second == c) {
      by_address.erase(it);
    }
    by_id.erase(c->id());
    c->dead = true;
  }

  // Counts c as half-open, first dropping the oldest half-open handshakes of
  // its source and then of all sources while a cap is reached. Caller holds
  // mu exclusively.
  void track(const ConnectionPtr &c) {
    if (c->half_open_order != 0) {
      return;
    }
    const std::uint32_t source = c->address().remote_address;
    while (max_half_open_per_source > 0 && half_open_per_source[source] >= max_half_open_per_source) {
      auto victim = std::find_if(half_open.begin(), half_open.end(), [&](const auto &e) {
        return e.second->address().remote_address == source;
      });
      if (victim == half_open.end()) {
        break;
      }
      ConnectionPtr v = victim->second;
      remove_locked(v);
    }
    while (max_half_open > 0 && half_open.size() >= max_half_open) {
      ConnectionPtr v = half_open.begin()->second;
      remove_locked(v);
    }
    c->half_open_order = next_order++;
    half_open.emplace(c->half_open_order, c);
    ++half_open_per_source[source];
  }

  void sync(const ConnectionPtr &c) {
    const bool open = c->half_open.load();
    if (c->dead.load() || (open == (c->half_open_order != 0))) {
      return;  // a racy first look; settled under the lock below when needed
    }
    std::unique_lock lock(mu);
    if (c->dead.load()) {
      return;
    }
    if (open) {
      track(c);
    } else {
      untrack(*c);
      count_established(c);
    }
  }

  void received(std::uint32_t source, size_t bytes) {
    std::lock_guard lock(budget_mu);
    budgets.received(source, bytes, Clock::now());
  }

  bool may_send(std::uint32_t source, size_t bytes) {
    bool may = false;
    std::uint64_t refused = 0;
    {
      std::lock_guard lock(budget_mu);
      const Clock::time_point now = Clock::now();
      may = budgets.take(source, bytes, now);
      refused = budgets.refused_to_report(now);
    }
    void (*const tell)(const char *) = notice.load();
    if (refused != 0 && tell != nullptr) {
      const std::string text = "WTLS:  Send budget: " + std::to_string(refused) +
                               " datagram(s) of unfinished handshakes not sent for want of credit"
                               " since the last report";
      tell(text.c_str());
    }
    return may;
  }

  void completed(std::uint32_t source, size_t flight_bytes) {
    std::lock_guard lock(budget_mu);
    budgets.completed(source, flight_bytes, Clock::now());
  }

  ConnectionPtr create(const CWTLS_ConnectionAddress &address) {
    std::unique_lock lock(mu);
    const AddressKey key = key_of(address);
    auto it = by_address.find(key);
    if (it != by_address.end() && !it->second->dead.load()) {
      return it->second;
    }
    CWTLS_ConnectionId id = next_id++;
    while (id == 0 || by_id.count(id) != 0) {
      id = next_id++;
    }
    auto c = std::make_shared<Connection>(*support, id, address);
    by_address[key] = c;
    by_id[id] = c;
    track(c);
    return c;
  }

  void remove(const ConnectionPtr &c) {
    std::unique_lock lock(mu);
    if (!c->dead.load()) {
      remove_locked(c);
    }
  }

  // Sends and delivers what a connection produced; false when a send failed.
  // limited: the datagrams come out of the source address's budget; those
  // it has no room for are not sent.
  bool dispatch(const ConnectionPtr &c, cwtls::Output &out, bool limited = false) {
    bool sent = true;
    for (auto &d : out.datagrams) {
      if (limited && !may_send(c->address().remote_address, d.size())) {
        continue;
      }
      CWTLS_BlockPtr block(CWTLS_Block_new(d.data(), std::uint32_t(d.size())));
      if (!block || transport.unitDataReq == nullptr ||
          transport.unitDataReq(c->id(), block.get()) != 0) {
        sent = false;
      }
    }
    if (out.established && events.connectInd != nullptr) {
      events.connectInd(c->id());
    }
    for (auto &d : out.deliveries) {
      CWTLS_BlockPtr block(CWTLS_Block_new(d.data(), std::uint32_t(d.size())));
      if (block && events.unitDataInd != nullptr) {
        events.unitDataInd(c->id(), block.get());
      }
    }
    if (out.close) {
      remove(c);
      if (events.closeInd != nullptr) {
        events.closeInd(c->id());
      }
    }
    return sent;
  }
};

CWTLS_Manager *CWTLS_ServerManager_new(CWTLS_ServerSupport *support,
                                       const CWTLS_TransportCallbacks *transport,
                                       const CWTLS_EventCallbacks *events, void *context) {
  if (support == nullptr || transport == nullptr || transport->unitDataReq == nullptr) {
    return nullptr;
  }
  auto *m = new (std::nothrow) CWTLS_Manager();
  if (m == nullptr) {
    return nullptr;
  }
  m->support = support;
  m->transport = *transport;
  if (events != nullptr) {
    m->events = *events;
  }
  m->context = context;
  return m;
}

void CWTLS_Manager_free(CWTLS_Manager *manager) { std::unique_ptr<CWTLS_Manager> owned(manager); }

int CWTLS_Manager_setSessionTimeout(CWTLS_Manager *manager, std::uint32_t seconds) {
  if (manager == nullptr || seconds == 0) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  manager->timeout_seconds = seconds;
  manager->handshake_seconds = std::min<std::uint32_t>(60, seconds);
  return CWTLS_OK;
}

int CWTLS_Manager_setHandshakeLimits(CWTLS_Manager *manager, std::uint32_t per_source,
                                     std::uint32_t total) {
  if (manager == nullptr || per_source == 0 || total == 0) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::unique_lock lock(manager->mu);
  manager->max_half_open_per_source = per_source;
  manager->max_half_open = total;
  return CWTLS_OK;
}

int CWTLS_Manager_setConnectionLimits(CWTLS_Manager *manager, std::uint32_t per_source,
                                      std::uint32_t total) {
  if (manager == nullptr || per_source == 0 || total == 0) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::unique_lock lock(manager->mu);
  manager->max_established_per_source = per_source;
  manager->max_established = total;
  return CWTLS_OK;
}

int CWTLS_Manager_setNoticeCallback(CWTLS_Manager *manager, void (*notice)(const char *text)) {
  if (manager == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  manager->notice.store(notice);
  return CWTLS_OK;
}

int CWTLS_Manager_getCounts(CWTLS_Manager *manager, std::uint32_t *connections,
                            std::uint32_t *half_open) {
  if (manager == nullptr || connections == nullptr || half_open == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::shared_lock lock(manager->mu);
  *connections = std::uint32_t(manager->by_address.size());
  *half_open = std::uint32_t(manager->half_open.size());
  return CWTLS_OK;
}

int CWTLS_Manager_T_unitDataInd(CWTLS_Manager *manager, const CWTLS_ConnectionAddress *address,
                                const CWTLS_Block *datagram) {
  if (manager == nullptr || address == nullptr || datagram == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  try {
    const std::span<const std::uint8_t> bytes(datagram->bytes);
    manager->received(address->remote_address, bytes.size());
    ConnectionPtr c;
    cwtls::Output out;
    for (bool retried = false;; retried = true) {
      c = manager->find(key_of(*address));
      if (!c || c->dead.load()) {
        if (!begins_handshake(bytes)) {
          return CWTLS_ERR_NO_CONNECTION;
        }
        c = manager->create(*address);
      }
      bool ended = false;
      {
        std::lock_guard lock(c->mu);
        // Removed meanwhile (by a cap, the purge or a datagram that ended
        // it) or about to be: handled like an ended connection below.
        ended = c->dead.load() || c->closing;
        if (!ended) {
          c->on_datagram(bytes, manager->timeout(), out);
          if (out.close) c->closing = true;
        }
      }
      if (!ended) {
        break;
      }
      // The connection was ended by a datagram that another worker is still
      // finishing, or was removed after this worker found it: a new
      // handshake (a client that closed and starts again at once) gets a
      // fresh connection, anything else is one of no connection.
      if (retried || !begins_handshake(bytes)) {
        return CWTLS_ERR_NO_CONNECTION;
      }
      manager->remove(c);
    }
    if (out.accepted) {
      c->last_activity = now_ticks();
    }
    if (!out.close) {
      manager->sync(c);
    }
    if (out.established) {
      // The client's Finished verified: its address received the handshake's
      // first flight, whose bytes come back to the address's budget.
      manager->completed(address->remote_address, out.flight_bytes);
    }
    // Whatever answers a datagram that completed no handshake comes out of
    // the address's budget: first flights and their resends, the flights of
    // a new handshake beside a live connection, and alerts. Only the answer
    // to a verified Finished is free (its address receives what is sent).
    manager->dispatch(c, out, !out.established);
    return CWTLS_OK;
  } catch (const std::bad_alloc &) {
    return CWTLS_ERR_NO_MEMORY;
  }
}

int CWTLS_Manager_SEC_unitDataReq(CWTLS_Manager *manager, const CWTLS_ConnectionAddress *address,
                                  const CWTLS_Block *data) {
  if (manager == nullptr || address == nullptr || data == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  try {
    ConnectionPtr c = manager->find(key_of(*address));
    if (!c || c->dead.load()) {
      return CWTLS_ERR_NO_CONNECTION;
    }
    cwtls::Output out;
    int rc;
    {
      std::lock_guard lock(c->mu);
      if (c->dead.load() || c->closing) {
        return CWTLS_ERR_NO_CONNECTION;
      }
      rc = c->send_data(data->bytes, out);
      if (out.close) c->closing = true;
    }
    if (!manager->dispatch(c, out) && rc == CWTLS_OK) {
      rc = CWTLS_ERR_SEND_FAILED;
    }
    return rc;
  } catch (const std::bad_alloc &) {
    return CWTLS_ERR_NO_MEMORY;
  }
}

int CWTLS_Manager_purge(CWTLS_Manager *manager) {
  if (manager == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t now = now_ticks();
  const std::int64_t idle_limit = ticks_of(manager->timeout());
  const std::int64_t handshake_limit =
      ticks_of(std::chrono::seconds(manager->handshake_seconds.load()));
  std::vector<ConnectionPtr> expired;
  {
    std::unique_lock lock(manager->mu);
    for (auto &[key, c] : manager->by_address) {
      const bool idle = now - c->last_activity.load() > idle_limit;
      const bool stalled = c->half_open.load() && now - c->handshake_started.load() > handshake_limit;
      if (idle || stalled) {
        expired.push_back(c);
      }
    }
    for (auto &c : expired) {
      manager->remove_locked(c);
    }
  }
  for (auto &c : expired) {
    if (manager->events.closeInd != nullptr) {
      manager->events.closeInd(c->id());
    }
  }
  const size_t sessions = manager->support->sessions.purge(manager->timeout());
  return int(std::min<size_t>(expired.size() + sessions, 0x7FFFFFFF));
}

int CWTLS_Manager_getAddress(CWTLS_Manager *manager, CWTLS_ConnectionId id,
                             CWTLS_ConnectionAddress *out) {
  if (manager == nullptr || out == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  std::shared_lock lock(manager->mu);
  auto it = manager->by_id.find(id);
  if (it == manager->by_id.end()) {
    return CWTLS_ERR_NO_CONNECTION;
  }
  *out = it->second->address();
  return CWTLS_OK;
}
