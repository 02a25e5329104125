// RADIUS address pools of the sections RadiusNASIP-<NAS address>, built once
// by InitRadius, taken from by Access-Accepts and given back by accounting
// stops. Not built yet: there are no pools, so nothing is allocated or
// released.
#pragma once
#include <cstddef>
#include <cstdint>

// Builds the pools from TOLVA.INI; the number of pool entries. Placeholder: 0.
uint32_t RadiusBuildAddressPools();

// Allocates an address of the NAS's pool for the NAS port and Calling-Station-Id
// (may be null) into out (out_size bytes): 1 when allocated, else 0.
// Placeholder: 0 with an empty output.
int RadiusAllocPoolAddress(const char* nas_address, uint32_t nas_port, const char* calling_station_id, char* out,
                           size_t out_size);

// Releases the entries of the NAS that hold framed_address (or, with
// RadiusUseNasPort, the NAS port): 1 when at least one was released.
// Placeholder: 0.
int RadiusReleasePoolAddress(const char* nas_address, uint32_t nas_port, const char* framed_address);
