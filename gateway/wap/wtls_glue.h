// WTLS glue: serves WAP over the WTLS layer (cwtls/) on ports 9202 and 9203.
// Builds the layer's server support object and manager once at start, binds
// the two ports with the WDP binder, hands every received datagram to the
// manager, turns each decrypted block into a WDPPacket marked WTLS for a new
// WDP worker, sends the datagrams the manager asks for, encrypts replies and
// runs the clean-up thread (minute purge, daily WTLSDATA clean-up).
//
// The entry points InitWTLS, StopWTLS and WTLSSendData are declared in
// gateway/core/tls.h. Threads: WDP workers (receive, send, callbacks, all
// concurrently on one manager), ThreadDailyCleanup. The support object and
// the manager live for the whole process; the socket arrays are filled once
// at start.
#pragma once
#include <array>
#include <cstdint>

#include "cwtls/cwtls.h"
#include "gateway/wap/wdp_packet.h"
#include "platform/sockets.h"

// The cipher suite lists in the server's order of preference, each ending
// with an empty pair: the 128-bit list (WTLSRequire128Bit=Yes) and the full
// one.
extern const CWTLS_CipherSuite WTLSCipherSuites128[];
extern const CWTLS_CipherSuite WTLSCipherSuitesAll[];

// The no_connection alert goes to one source address at most this many
// times a second.
inline constexpr uint32_t kWTLSAlertsPerSecond = 4;

// Sessions the layer's own cache keeps (WTLSCustomCache=No); beyond it the
// one stored longest ago goes.
inline constexpr uint32_t kWTLSSessionCacheCapacity = 8192;

// Session timeout when WTLSSessionTimeout is empty or 0.
inline constexpr uint32_t kWTLSDefaultSessionMinutes = 30;

// Builds the server support object (suites, identity, session cache,
// temporary keys, key refresh 5, duplicate list 32) -> it, or null after the
// failing call's debug line.
CWTLS_ServerSupport* WTLSMakeSupport();

// Handler of ports 9202 and 9203 (run by a WDP worker).
void WTLSReceivePacket(WDPPacket* packet);

// The layer delivers decrypted data of a connection -> 0, -1 when the
// connection is unknown.
int WTLSCallback_unitDataInd(CWTLS_ConnectionId id, const CWTLS_Block* block);

// The layer asks to send a datagram of a connection -> 0 when sent, else -1.
int WTLSCallback_unitDataReq(CWTLS_ConnectionId id, const CWTLS_Block* block);

// The 9203 socket, else the 9202 one, bound to this local address and port
// (host order); slot 0 of 9203 when none matches (null when that is empty).
plat::SocketRef WTLSFindSocket(uint32_t local_address, uint16_t local_port);

// Thread routine: each second looks at the local time; a new minute purges
// expired sessions, a new day (and the first pass) deletes old WTLSDATA
// files. Ends at the stop flag.
void ThreadDailyCleanup();

// The 11-byte critical no_connection alert answering datagram (its checksum:
// byte k is the XOR of the datagram's bytes k, k + 4, k + 8, ...).
std::array<uint8_t, 11> WTLSNoConnectionAlert(const uint8_t* datagram, size_t length);

// Session timeout in seconds of a WTLSSessionTimeout value (minutes; empty,
// 0 or not a number: 30 minutes).
uint32_t WTLSSessionTimeoutSeconds(const char* minutes);
