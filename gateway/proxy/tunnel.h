// CONNECT tunnels: ProxyTunnel checks a CONNECT request's target (blocked
// hosts, the connect-only rule, the tunnel port rules), connects to it
// directly or through the upstream proxy (HTTPProxy) and RelayTunnel carries
// the bytes of both directions unchanged until one side closes, an error, the
// stop or 6 minutes of silence. The client connection always ends with the
// tunnel. Runs on the connection thread; no lock of its own (host lists,
// statistics and logs take theirs inside the calls).
#pragma once
#include <cstdint>

#include "gateway/proxy/proxy_request.h"

// Relay buffer of a tunnel, bytes moved per direction and pass at most.
inline constexpr uint32_t kTunnelBufferSize = 8192;
// A tunnel without bytes in either direction for this long ends, ms.
inline constexpr uint32_t kTunnelIdleLimitMs = 360000;
// Longest wait of the relay for either side, ms (bounds the reaction to
// StopFlag).
inline constexpr uint32_t kTunnelWaitMs = 3000;

// Serves a CONNECT request that passed authentication and the refusal
// checks: sets request.status (200, 400, 403 or 504), request.bytes (the
// tunnel's bytes, both directions) and request.error_text, and clears the
// client keep-alive flag. Bytes the client sent behind its CONNECT head (the
// connection's pipeline bytes) go to the server first, or to the upstream
// proxy once it has opened the tunnel.
void ProxyTunnel(HttpProxyConnection& conn, HttpProxyRequest& request);

// Relays between server and client until one side closes, a socket error,
// StopFlag or the idle limit; adds every byte relayed (both directions) to
// *bytes, which saturates rather than wraps.
void RelayTunnel(int server, int client, uint32_t* bytes);

// 1 when the port rule lets a tunnel reach port: 443 and 80 always, any
// other port with TunnelNonStandardPorts, port 25 only with TunnelSmtpPort
// as well.
int TunnelPortAllowed(uint16_t port, uint32_t non_standard_ports, uint32_t smtp_port);

// Test seam: the idle limit of RelayTunnel in ms (0 restores
// kTunnelIdleLimitMs).
void SetTunnelIdleLimitForTest(uint32_t ms);
