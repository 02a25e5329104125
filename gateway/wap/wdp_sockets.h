// WDP sockets and receive threads: start and stop calls of the program entry.
// Not built yet: these start nothing and stop nothing.
#pragma once

int InitWDP();
int StopWDP();
int WDPDeleteLocks();
