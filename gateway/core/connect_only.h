// The connect-only rule: connections that fall under it may reach only the
// hosts that receive the subscriber's identity; the WAP method handler and the
// HTTP proxy ask CheckMsisdnConnectOnly before they connect to a content
// server and refuse other hosts with 403. Any thread; reads the settings only.
#pragma once
#include <netinet/in.h>

// 1 when the connection on sock from client falls under the rule: always with
// IncludeMsisdnConnectOnly on; else when the gateway address the client
// reached matches a non-empty IncludeMsisdnConnectOnlyGWIP list, or the
// client's address a non-empty IncludeMsisdnConnectOnlySourceIP list. An
// unreadable local address matches no gateway pattern.
int CheckMsisdnConnectOnly(int sock, const sockaddr_in* client);
