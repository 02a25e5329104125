// The return of freed connection memory, run by the proxy settings thread
// (the only caller: the remembered high counts are its own).
#include "gateway/proxy/memory_return.h"

#include <malloc.h>

#include "gateway/core/thread_registry.h"
#include "gateway/proxy/connection_limits.h"

namespace {

// Highest counts since the last return.
uint32_t connections_high = 0;
uint32_t threads_high = 0;

}  // namespace

bool ReturnMemoryOfEndedConnections() {
  const uint32_t peak = ProxyConnectionsPeakSinceLastCall();
  if (peak > connections_high) connections_high = peak;
  const uint32_t connections = ProxyConnectionsLive();
  const uint32_t threads = ActiveThreadCount.load();
  if (threads > threads_high) threads_high = threads;
  if (connections_high < connections + kMemoryReturnConnections && threads_high < threads + kMemoryReturnConnections)
    return false;
  malloc_trim(0);
  connections_high = connections;
  threads_high = threads;
  return true;
}
