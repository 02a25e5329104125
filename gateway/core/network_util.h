// IPv4 socket helpers shared by the subsystems: connecting to a server (by
// dotted address or resolved name, bound to the IPAddress setting when set),
// waiting for a readable socket, address formatting, and the tests of whether
// an address (IPv4 or IPv6) or a name is this host. Any thread; no locks of
// their own (the debug log takes LogLock).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string_view>
#include <vector>

struct addrinfo;

// The longest a connect may take: the HTTP client's wait for data, so an
// origin that never answers holds its thread no longer than a silent one.
inline constexpr uint32_t kConnectTimeLimitMs = 120000;
// A connect in progress looks at StopFlag this often.
inline constexpr uint32_t kConnectStopCheckMs = 250;

// Connects the TCP socket sock to host (a dotted IPv4 address, where leading
// zeros of a part are ignored, or a host name resolved to IPv4 addresses,
// tried in turn) and port, first binding it to the IPAddress setting when
// that is set (a failing bind is ignored). The whole call takes at most
// limitMs (or the socket's shorter SO_SNDTIMEO) and ends within
// kConnectStopCheckMs of StopFlag; the socket is left blocking. 1 when
// connected: after a name, error is emptied; after a dotted address it is
// left as it was. 0 when the host is empty, cannot be resolved, no address
// accepts in time or the gateway stops: the reason goes to the debug log and
// into error (errorSize bytes, cut to fit; may be null).
int ConnectToServer(int sock, const char* host, uint16_t port, char* error, size_t errorSize,
                    uint32_t limitMs = kConnectTimeLimitMs);

// ConnectToServer within kConnectTimeLimitMs for a client that must not reach
// this host: host is looked up for IPv4 and IPv6 addresses, and only its IPv4
// addresses that are not this host (IsThisHostAddress) are connected to; when
// it had an address of this host of either family and no IPv4 address
// elsewhere to try (one that was tried and failed gives the connect failure,
// as for any name), or host is a number in one of the resolver's or a URL
// reader's loose forms (NumericHostReadings) that names this host, *refused
// is 1 and error says
// so ("Error:  Connection not allowed to server %s -- Destination on this host").
// A name with IPv6 addresses only, none of this host, is reported as one that
// cannot be resolved.
int ConnectToServerElsewhere(int sock, const char* host, uint16_t port, int* refused, char* error, size_t errorSize);

// Test seam: resolve stands in for getaddrinfo in ConnectToServer and
// ConnectToServerElsewhere (nullptr: getaddrinfo again); its lists are
// freed with freeaddrinfo.
void SetConnectResolverForTest(int (*resolve)(const char*, const char*, const addrinfo*, addrinfo**));

// Decides on an address a connect is about to dial: true refuses it.
using AddressVeto = std::function<bool(in_addr)>;

// ConnectToServer (ConnectToServerElsewhere when elsewhere is set, with
// *refused as there) that first hands veto every IPv4 address it would dial
// (the dotted address, or the IPv4 addresses of the name's one lookup but
// those passed over as this host). When veto refuses any of them, nothing is
// dialled, *vetoed is 1, error is left as it was and 0 is returned; otherwise
// *vetoed is 0 and the result is the connect's. The addresses checked are the ones dialled.
int ConnectToServerVetoed(int sock, const char* host, uint16_t port, bool elsewhere, const AddressVeto& veto,
                          int* vetoed, int* refused, char* error, size_t errorSize);

// The addresses a numeric host text names, each once: as the connect reads
// it (plat::ParseIPv4, leading zeros decimal: "127.000.000.009"), as a
// resolver reads it (plat::ParseNumericIPv4: octal, hexadecimal, short and
// single-number forms) and as a URL reader reads it (plat::ParseUrlIPv4: a
// hexadecimal part without digits is 0, "0x7f.0x.0x.1"). Empty for a name.
// Looks nothing up.
std::vector<in_addr> NumericHostReadings(std::string_view host);

// The IPv4 addresses host names: NumericHostReadings for a number, else the
// IPv4 addresses of a lookup (empty when it cannot be resolved). May take as
// long as a lookup.
std::vector<in_addr> HostIPv4Addresses(const char* host);

// 1 when address is this host: the loopback range 127.0.0.0/8, 0.0.0.0/8
// (0.0.0.0 reaches this host), or an address of one of its interfaces.
int IsThisHostAddress(in_addr address);

// 1 when the IPv6 address is this host: ::1, :: (reaches this host as
// 0.0.0.0 does), an IPv4-mapped address (::ffff:a.b.c.d) whose IPv4 address
// is this host, any link-local address (fe80::/10: the machine's own are
// among them, and without a zone it names no one host) or an address of one
// of its interfaces.
int IsThisHostAddress(const in6_addr& address);

// 1 when host (dotted or a name, resolved for IPv4 and IPv6) has an address
// of this host of either family; 0 when not or when it cannot be resolved. A
// numeric host counts as this host when any of its NumericHostReadings
// names it: strictly, as the system's resolver reads numbers ("127.1",
// "0x7f.0.0.1", "2130706433", "0177.0.0.1", "127.0.0.1 x") or as a URL
// reader does ("0x7f.0x.0x.1", "0x"), since an upstream proxy may take it
// any of these ways.
int HostIsThisHost(const char* host);

// 1 when the connected sock's peer is an address of this host.
int PeerIsThisHost(int sock);

// 1 when client is in the loopback range 127.0.0.0/8: a client on this host.
int IsLoopbackClient(const sockaddr_in& client);

// Waits at most seconds (negative counts as 0) for sock to become readable:
// data, end of stream or a pending error. 1 readable, 0 time ran out, -1 when
// sock is not an open descriptor.
int WaitReadable(int sock, int seconds);

// Writes address as "a.b.c.d" (first byte first; "127.0.0.1" when address is
// null) into output (size bytes, cut to size - 1).
void FormatIPAddress(const sockaddr_in* address, char* output, size_t size);

// 1 when address (dotted text) is "127.0.0.1", one of the first 100 addresses
// that this machine's host name resolves to, or an address of one of its
// network interfaces (compared as text, any case); else 0.
int IsLocalAddress(const char* address);
