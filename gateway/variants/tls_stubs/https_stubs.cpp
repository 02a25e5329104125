// HTTPS entry points of the builds without TLS: no client context exists, so
// every secure connection fails when it is made and the HTTP client reports
// "SSL/TLS Error". Any thread; no state.
#include "gateway/core/tls.h"

int InitSSL() { return 1; }

void CloseSSL() {}

SSLConnection* SSLConnect(int, const char*) { return nullptr; }

void SSLFree(SSLConnection*) {}

int SSLWriteData(SSLConnection*, const void*, int) { return -1; }

int SSLReadData(SSLConnection*, void*, int) { return -1; }

int SSLPendingData(SSLConnection*) { return -1; }
