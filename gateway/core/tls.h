// Entry points of the TLS variant: declared here, below every subsystem that
// calls them, and defined in gateway/variants/ (which may use the core, never
// the reverse). Every gateway program links exactly one variant object
// library: variant_tls_openssl (HTTPS client over OpenSSL 3 and WTLS on
// ports 9202/9203, whose entry points gateway/wap/wtls_glue.cpp defines) or
// variant_tls_stubs (no TLS at all: fixed results, no context, no ports).
// InitSSL runs before any thread uses a connection and CloseSSL after all of
// them have ended; a connection is used by one thread at a time (the owner of
// its socket). No locks of their own; failures go to the debug log.
#pragma once
#include <cstdint>

// One secure client connection over a connected TCP socket (opaque).
struct SSLConnection;

// A received WAP datagram (defined by the WAP side).
struct WDPPacket;

// Makes the process-wide client context -> 1, or 0 after "SSL Initialization
// Failed". The stubs return 1 and make nothing.
int InitSSL();

// Frees the client context; later connections fail. Stubs: nothing.
void CloseSSL();

// Handshake over the connected socket sock, verifying the server's chain and
// that its certificate names host (a host name, or an IPv4 literal matched
// against the certificate's IP addresses) -> a connection the caller frees
// with SSLFree, or null. The socket is left in non-blocking mode; the owner
// still closes it. Stubs: null.
SSLConnection* SSLConnect(int sock, const char* host);

// Frees a connection (null is a no-op) without a closing exchange.
void SSLFree(SSLConnection* connection);

// Writes all length bytes -> bytes written, or 0 or less on failure, on
// StopFlag or after the client wait limit without progress. Stubs: -1.
int SSLWriteData(SSLConnection* connection, const void* data, int length);

// Reads up to size bytes, waiting for at least one -> bytes read; 0 when the
// server ended the connection; below 0 on failure, on StopFlag or after the
// client wait limit without data. Stubs: -1.
int SSLReadData(SSLConnection* connection, void* buffer, int size);

// Bytes already decrypted and waiting in the connection. Stubs: -1.
int SSLPendingData(SSLConnection* connection);

// WTLS side start: builds the WTLS server, binds 9202 and 9203 and starts
// the clean-up thread -> 1, or 0 when the server could not be built (the
// ports stay unbound). In the builds without WTLS it binds neither port,
// starts no thread and returns 1.
int InitWTLS();

// WTLS side stop: closes the 9202 and 9203 sockets (nothing without WTLS).
void StopWTLS();

// Sends reply data over the WTLS connection of packet -> the WTLS layer's
// result: 0 or more when sent, negative on failure (without WTLS nothing is
// sent: 0).
int WTLSSendData(WDPPacket* packet, const void* data, uint32_t length);
