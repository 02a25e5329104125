// WDP sockets and receive threads (start and stop calls; nothing to start yet).
#include "gateway/wap/wdp_sockets.h"

int InitWDP() { return 1; }

int StopWDP() { return 1; }

int WDPDeleteLocks() { return 1; }

