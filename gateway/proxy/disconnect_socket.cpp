// The disconnect of the 64-bit programs. The send shutdown delivers the FIN
// that ends the response; the input already pending is read away so that
// close does not answer unread bytes with a reset, which could destroy the
// response still on its way to the peer. Nothing waits for the peer.
#include "gateway/proxy/disconnect_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include "gateway/core/http_response_reader.h"
#include "gateway/core/logs.h"
#include "gateway/proxy/socket_util.h"

void DisconnectSocket(int sock) {
  if (sock < 0) return;
  if (SocketAlive(sock)) {
    WriteDebugLog("Before DisconnectEx");
    shutdown(sock, SHUT_WR);
    FlushSocketInput(sock);
    WriteDebugLog("After DisconnectEx");
  }
  close(sock);
}
