// The 64-bit programs' close of proxy connections: in place of the send
// shutdown and the drain of CloseSocketGracefully, the connection is
// disconnected at once. Works on the caller's own socket; no shared state.
#pragma once

// While the peer is still there: writes "Before DisconnectEx" to the debug
// log, shuts the sending side down, discards the input already pending without
// waiting for more and writes "After DisconnectEx". Then closes sock in any
// case. A negative sock is left alone.
void DisconnectSocket(int sock);
