// Client session table. Not built yet: only the stale marking that the
// subscriber directory calls, which does nothing until the table exists.
#pragma once
#include <cstdint>

// Marks the client sessions of address (network byte order) and port stale;
// port 0 reaches every port of the address.
void WSPMarkSessionsStale(uint32_t address, uint16_t port);
