// HTTP proxy and ICAP server: the start and stop calls of the program entry.
// InitHttpProxy starts the proxy settings thread (which opens the listeners)
// and the three accept threads; StopHttpProxy closes the first listener and
// wakes the parked connection threads (the settings thread closes the other
// two when it sees StopFlag); HttpProxyDeleteLocks frees what the proxy still
// holds once every thread has ended. Called by the entry's thread only.
#pragma once

// Starts ThreadHttpLoadIniSettings and the accept threads; 1. A thread that
// cannot be started leaves its part of the proxy absent (a debug line says so).
int InitHttpProxy();

// Closes HttpProxyListenSocket and flushes HTTPThreadQ; 1.
int StopHttpProxy();

// Frees the User-Agent lists and closes the pooled server connections (the
// locks themselves live as long as the process); 1.
int HttpProxyDeleteLocks();
