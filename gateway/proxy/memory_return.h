// Gives the memory that ended connections leave behind back to the system.
// Every connection thread allocates from a malloc arena shared with few
// others; when many connections end together, or their parked threads leave
// the pool, the freed blocks stay resident in the arenas. malloc_trim gives
// back the free pages inside them, but not the free top of an arena other
// than the main one: a thread parked for 1 s has its own arena's top trimmed
// (plat::ReleaseIdleThreadMemory, whole since the proxy's start set
// plat::TuneArenaTrim). Called by the proxy settings thread once
// per pass; no lock of its own (malloc_trim takes the arena locks one at a
// time).
#pragma once
#include <cstdint>

// Connections (or threads) that must have ended since the highest count
// before a pass returns the freed memory.
inline constexpr uint32_t kMemoryReturnConnections = 256;

// Passes in a row without a change of the counts after which the tail of a
// burst of ends is returned: the pass before has seen the counts unchanged
// for a whole pass, so the threads parked by the last ends have passed their
// idle release (1 s) and what that freed goes back too.
inline constexpr uint32_t kMemoryReturnStillPasses = 2;

// When to return, from the counts of each pass: when the connections served,
// or the gateway's threads, are at least kMemoryReturnConnections below their
// highest count since the last return; and once more after such a return,
// once the counts have stood still for kMemoryReturnStillPasses passes (the
// burst of ends is over) below where they were at that return, so that what
// ended during and after the first return goes back too.
class MemoryReturnPolicy {
 public:
  // One pass: connections_peak is the most connections served at once since
  // the last pass, connections and threads the counts now -> true when the
  // freed memory is to be returned now.
  bool Pass(uint32_t connections_peak, uint32_t connections, uint32_t threads);

 private:
  uint32_t connections_high_ = 0;
  uint32_t threads_high_ = 0;
  // Counts at the last return, and at the previous pass.
  uint32_t returned_connections_ = 0;
  uint32_t returned_threads_ = 0;
  uint32_t last_connections_ = 0;
  uint32_t last_threads_ = 0;
  uint32_t still_passes_ = 0;  // passes in a row that found the counts unchanged
  bool tail_pending_ = false;  // a return happened; the one after it has not
};

// One pass of the proxy settings thread: returns the free memory of every
// arena (malloc_trim) when the policy says so -> true when it did.
bool ReturnMemoryOfEndedConnections();
