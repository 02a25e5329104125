// RADIUS address pools: every section RadiusNASIP-<NAS address> of TOLVA.INI
// lists, in keys AddressPool1 onward, the addresses that Access-Accepts for
// that NAS hand out. Built once by InitRadius; allocations come from
// Access-Request workers, releases from accounting stops.
// Lock: AddressPoolLock guards the one array of entries of every NAS; only
// debug lines are written under it (the log lock nests inside). The steps of
// one allocation take it one after another, so two allocations may
// interleave between steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ini_file.h"

inline constexpr const char* kRadiusPoolSectionPrefix = "RadiusNASIP-";
inline constexpr const char* kRadiusPoolKey = "AddressPool";  // AddressPool1, AddressPool2, ...
inline constexpr uint32_t kRadiusPoolMaxKeys = 10000;
inline constexpr size_t kRadiusPoolValueSize = 500;     // key values read with at most 499 characters
inline constexpr size_t kRadiusPoolSectionList = 16384;  // bytes of section names looked at
inline constexpr size_t kRadiusPoolHolderMax = 24;       // characters of a holder kept
// A released entry goes to another holder only after this many seconds.
inline constexpr uint32_t kRadiusPoolReuseSeconds = 10;

// Entry states besides a held NAS port.
inline constexpr uint32_t kPoolStateFree = 0;
inline constexpr uint32_t kPoolStateReleased = 0xFFFFFFFEu;
inline constexpr uint32_t kPoolStateHeldNoPort = 0xFFFFFFFFu;

// One address of a NAS's pool.
struct AddressPoolEntry {
  uint32_t nas_address = 0;   // network byte order
  uint32_t pool_address = 0;  // network byte order
  uint32_t state = kPoolStateFree;  // free, released, held without port, or the held NAS port
  uint32_t release_time = 0;  // seconds since 1970 of the last release; 0 while held
  uint32_t allocation_time = 0;  // seconds since 1970 of the last allocation
  char holder[kRadiusPoolHolderMax + 1] = "";  // Calling-Station-Id of the holder
};

// Reads a pool key value: "a.b.c.d" or "a.b.c.d-e" (the last byte counting
// from d to e, never beyond 255). The addresses in network byte order, first
// to last; empty when the value is not a valid pool key (a part above 255, a
// range end below d, text that is not digits and dots).
std::vector<uint32_t> RadiusParsePoolKey(const std::string& value);

// Builds the pools from TOLVA.INI of the program directory (InitRadius); the
// number of pool entries. Replaces any earlier pools.
uint32_t RadiusBuildAddressPools();

// The same from one parse of the file (tests).
uint32_t RadiusBuildAddressPoolsFrom(const plat::IniFile& ini);

// Allocates an address of the NAS's pool for nas_port and calling_station_id
// (null or empty when unknown) into out (out_size bytes, dotted text):
// 1 when allocated, else 0 with an empty output. NAS ports 0xFFFFFFFE and
// 0xFFFFFFFF count as 0 (no port), so they never read as the entry states.
int RadiusAllocPoolAddress(const char* nas_address, uint32_t nas_port, const char* calling_station_id, char* out,
                           size_t out_size);

// Releases every entry of the NAS whose address is framed_address or, with
// RadiusUseNasPort on and a real NAS port, that is held for nas_port. The
// holder is kept, so it gets the same address back next time. 1 when at
// least one entry was released.
int RadiusReleasePoolAddress(const char* nas_address, uint32_t nas_port, const char* framed_address);

// A copy of the pool entries in table order (tests, diagnostics).
std::vector<AddressPoolEntry> RadiusPoolSnapshot();
