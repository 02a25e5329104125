// Connect-only rule: whether a client connection may reach only the hosts of
// IncludeMSISDNForDomain. Not built yet: no connection is covered.
#pragma once
#include <netinet/in.h>

// 1 when the connection sock from client falls under the connect-only rule.
// Placeholder: 0.
int CheckMsisdnConnectOnly(int sock, const sockaddr_in* client);
