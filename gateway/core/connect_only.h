// Connect-only rule: connections it covers may reach only the hosts that get
// the subscriber's identity. Asked by WSP method workers and HTTP proxy
// threads before they connect. Not built yet: no connection is covered.
#pragma once
#include <netinet/in.h>

// 1 when the connection (the gateway's socket sock, the client's address)
// falls under the rule. Placeholder: 0.
int CheckMsisdnConnectOnly(int sock, const sockaddr_in* client);
