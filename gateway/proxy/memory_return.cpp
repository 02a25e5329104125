// The return of freed connection memory, run by the proxy settings thread
// (the only caller: the policy's counts are its own).
#include "gateway/proxy/memory_return.h"

#include <malloc.h>

#include "gateway/core/thread_registry.h"
#include "gateway/proxy/connection_limits.h"

namespace {

// The one policy whose highs, last counts and pending flag carry over from one pass to the next.
// Only ReturnMemoryOfEndedConnections uses it.
MemoryReturnPolicy policy;

}  // namespace

bool MemoryReturnPolicy::Pass(uint32_t connections_peak, uint32_t connections, uint32_t threads) {
  if (connections_peak > connections_high_) connections_high_ = connections_peak;
  if (threads > threads_high_) threads_high_ = threads;
  // A pass counts as still only when nothing came and went in between (the peak equals the live
  // count) and both counts match the previous pass.
  const bool still = connections_peak == connections && connections == last_connections_ && threads == last_threads_;
  still_passes_ = still ? still_passes_ + 1 : 0;
  last_connections_ = connections;
  last_threads_ = threads;
  // Example: high 1000 connections, now 744. 1000 >= 744 + 256, so memory is returned now. Threads
  // are held to the same 256.
  bool now = connections_high_ >= connections + kMemoryReturnConnections ||
             threads_high_ >= threads + kMemoryReturnConnections;
  if (now) {
    tail_pending_ = true;
  } else if (tail_pending_ && still_passes_ >= kMemoryReturnStillPasses) {
    tail_pending_ = false;
    // The tail return runs only if the counts fell below those of the last return. Returned at 744
    // and standing at 700, it returns again; standing at 744, it does not.
    now = connections < returned_connections_ || threads < returned_threads_;
  }
  if (!now) return false;
  // Resetting the highs to the current counts means the next return needs another 256 ends.
  connections_high_ = returned_connections_ = connections;
  threads_high_ = returned_threads_ = threads;
  return true;
}

bool ReturnMemoryOfEndedConnections() {
  const uint32_t peak = ProxyConnectionsPeakSinceLastCall();
  if (!policy.Pass(peak, ProxyConnectionsLive(), ActiveThreadCount.load())) return false;
  malloc_trim(0);
  return true;
}
