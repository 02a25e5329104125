// Connect-only rule (placeholder until it is built: no connection is covered).
#include "gateway/core/connect_only.h"

int CheckMsisdnConnectOnly(int, const sockaddr_in*) { return 0; }
