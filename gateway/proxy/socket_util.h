// Socket operations of the proxy: sending a whole buffer, emptying a pooled
// server connection's stray input, and the graceful close of client and
// server connections. Each call works on the caller's own socket; no shared
// state and no locks (the debug log takes LogLock).
#pragma once
#include <cstdint>

// How long CloseSocketGracefully drains the peer's input, seconds.
inline constexpr uint32_t kCloseDrainSeconds = 5;

// Sends all length bytes -> length, or -1 when the peer has closed (looked at
// before every send) or a send fails. Length 0: one empty send, its result.
int SendData(int sock, const void* data, uint32_t length);

// SendData of a NUL-terminated text without its NUL.
int SendString(int sock, const char* text);

// Discards what is pending on sock without waiting -> 1 when nothing is left
// to read, 0 when the peer closed, on an error or when input does not stop
// (more than 101 reads of up to 512 bytes).
int FlushSocketInput(int sock);

// Reads and discards input until the peer closes, an error, StopFlag or
// seconds have passed.
void DrainSocketInput(int sock, uint32_t seconds);

// While the peer is still there: shuts the sending side down and drains for
// kCloseDrainSeconds; then closes sock. The 64-bit programs disconnect
// instead (DisconnectSocket, no drain).
void CloseSocketGracefully(int sock);

// Test seam: the drain time of CloseSocketGracefully (0 restores
// kCloseDrainSeconds).
void SetCloseDrainSecondsForTest(uint32_t seconds);
