// The connection thread ThreadProcessHttpConnection: serves one accepted
// proxy or ICAP connection from its first request to its close, then parks in
// HTTPThreadQ for the next connection. It owns the client socket, the
// client's session handle and the pipeline bytes of its connection.
#pragma once

// Thread routine, started by an accept thread with the accepted socket (the
// thread owns it and closes it).
void ThreadProcessHttpConnection(int sock);
