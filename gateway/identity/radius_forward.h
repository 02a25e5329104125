// RadiusForwardTable: the accounting forward targets of the keys
// RadiusForward1 to RadiusForward50, and the forwarding of an
// Accounting-Request to them. The RADIUS settings thread replaces the table
// whole under its own lock (a leaf: nothing is taken under it but the copy);
// workers copy it under that lock and send with no lock held.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "platform/ini_file.h"

inline constexpr uint32_t kRadiusForwardEntries = 50;
inline constexpr size_t kRadiusForwardValueMax = 249;  // characters
inline constexpr uint16_t kRadiusForwardDefaultPort = 1813;

// One target. An entry with address 0 is empty and ends the list for
// forwarding. A value that is not a dotted IPv4 address (no name is resolved)
// or has no usable port gives a set entry that is never sent to.
struct RadiusForwardEntry {
  uint32_t address = 0;  // network byte order; 0 = empty
  uint16_t port = 0;     // host byte order
  bool usable = false;
};

using RadiusForwardList = std::array<RadiusForwardEntry, kRadiusForwardEntries>;

// Parses one key value "a.b.c.d[:port]" (port 1813 without ":"); an empty
// value gives an empty entry.
RadiusForwardEntry ParseRadiusForward(const char* value);

// Reads all fifty keys RadiusForward%u of section TOLVA; each set key is
// written to the debug log as three lines (key, value, address).
RadiusForwardList ReadRadiusForwardTable(const plat::IniFile& ini);

// Replaces the table whole; ClearRadiusForwardTable empties it.
void SetRadiusForwardTable(const RadiusForwardList& table);
void ClearRadiusForwardTable();

// A copy of the current table.
RadiusForwardList GetRadiusForwardTable();

// Sends length bytes of a request unchanged from sock to every target before
// the first empty entry, except an entry whose address and port both equal
// sender's; "Forwarding Radius Packet to a.b.c.d:port" for each. Failed sends
// go unnoticed. The number of targets sent to.
uint32_t RadiusForwardPacket(int sock, const sockaddr_in& sender, const uint8_t* data, size_t length);
