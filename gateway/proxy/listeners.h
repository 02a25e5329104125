// The three listening sockets of the proxy (HttpProxyPort, HttpProxyPort2,
// ICAPServerPort), their accept threads and the hand-over of accepted
// connections to a parked connection thread in HTTPThreadQ or a new one.
// A slot is written by the proxy settings thread (open, reopen, close at
// stop) and by StopHttpProxy, each with one atomic store, and read by its
// accept thread, which holds its own reference while it waits: a close wakes
// it (the waking close of the platform layer) and the descriptor number is
// never reused under it. HTTPThreadQ has its own lock; nothing else is locked.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "gateway/identity/thread_queue.h"
#include "gateway/proxy/proxy_settings.h"

using HTTPThreadQType = ThreadQ<int>;

// The idle connection threads of the proxy; items are accepted sockets.
extern HTTPThreadQType HTTPThreadQ;

int AddToHTTPThreadQ(HTTPThreadQType::Entry* entry);
// 1 when a parked thread took sock (it owns it from then on), else 0.
int DispatchHTTPThreadQ(int& sock);
void CleanHTTPThreadQ();
void FlushHTTPThreadQ();

// Backlog of the listening sockets.
int ProxyListenBacklog();

// Longest wait of an accept thread for a connection, and its pause while its
// listener is closed or after a failed wait, ms.
inline constexpr int kAcceptWaitMs = 30000;
inline constexpr uint32_t kAcceptIdlePauseMs = 2000;
// Pause of an accept loop that found no descriptor left for a connection.
inline constexpr uint32_t kAcceptShortagePauseMs = 100;

// Opens the listener on port, bound to address ("" = every address): closes
// the old socket first. 1 with the bound port in *bound_port; 0 after the
// Part's debug line for the failing step (the slot then stays closed).
int OpenProxyListener(ProxyListener listener, uint16_t port, const std::string& address, uint16_t* bound_port);

// The errno value of the listener's last failed OpenProxyListener.
int ProxyListenerError(ProxyListener listener);

// Closes listener's socket (waking its accept thread); no-op when closed.
void CloseProxyListenerSocket(ProxyListener listener);

// 1 while listener holds an open socket.
int ProxyListenerOpen(ProxyListener listener);

// The port that listener has open now, 0 when it is closed.
uint16_t ProxyListenerPort(ProxyListener listener);

// 1 when port is one that a listener of this gateway has open.
int IsProxyListenerPort(uint16_t port);

// 1 when a connection to peer (a local address) would reach one of this
// gateway's open listeners: its port, on the listener's address or on any
// address when the listener is bound to all.
int ReachesProxyListener(const sockaddr_in& peer);

// The accept threads, one per listener.
void ThreadListenForHttpConnections();
void ThreadListenForHttpConnections2();
void ThreadListenForIcapConnections();

// Gives an accepted socket, admitted by ProxyAdmitConnection, to a parked
// connection thread or a new one (which then owns it); closes it (and ends
// its admission) when no thread can be started.
void HandOverConnection(int sock);
