// HTTP proxy and ICAP server: start and stop calls of the program entry.
// Not built yet: these start nothing and stop nothing.
#pragma once

int InitHttpProxy();
int StopHttpProxy();
int HttpProxyDeleteLocks();
