// Network helpers shared by the subsystems.
#pragma once

// 1 when address (dotted text) is "127.0.0.1", one of the first 100 addresses
// that this machine's host name resolves to, or an address of one of its
// network interfaces (compared as text, any case); else 0.
int IsLocalAddress(const char* address);
