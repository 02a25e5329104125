// Gives the memory that ended connections leave behind back to the system.
// Every connection thread allocates from a malloc arena shared with few
// others; when many connections end together, or their parked threads leave
// the pool, the freed blocks stay resident in the arenas (glibc returns only
// the top of an arena by itself). Called by the proxy settings thread once
// per pass; no lock of its own (malloc_trim takes the arena locks one at a
// time).
#pragma once
#include <cstdint>

// Connections (or threads) that must have ended since the highest count
// before a pass returns the freed memory.
inline constexpr uint32_t kMemoryReturnConnections = 256;

// One pass: when the connections served now, or the gateway's threads, are at
// least kMemoryReturnConnections below their highest count since the last
// return, returns the free memory of every arena (malloc_trim) -> true when
// it did.
bool ReturnMemoryOfEndedConnections();
