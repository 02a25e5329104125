// Start and stop of the HTTP proxy and ICAP server. Runs on the entry's
// thread; the threads it starts are listed in http_proxy.h. The proxy's locks
// (HTTPThreadQ, the User-Agent lists, the keep-alive pool, the Digest nonces)
// are static critical sections that are never destroyed.
#include "gateway/proxy/http_proxy.h"

#include "gateway/core/logs.h"
#include "gateway/core/thread_registry.h"
#include "gateway/proxy/connection_limits.h"
#include "gateway/proxy/keepalive_pool.h"
#include "gateway/proxy/listeners.h"
#include "gateway/proxy/proxy_settings.h"
#include "gateway/proxy/user_agent_lists.h"
#include "platform/threads.h"

namespace {

void Start(const char* name, void (*routine)()) {
  if (!StartRegisteredThread(name, routine)) DebugLogf("InitHttpProxy:  %s not started", name);
}

}  // namespace

int InitHttpProxy() {
  // Before the connection threads: an idle thread's trimmed arena keeps no
  // free top resident, so what ended connections freed goes back.
  plat::TuneArenaTrim();
  Start("ThreadHttpLoadIniSettings", ThreadHttpLoadIniSettings);
  Start("ThreadListenForHttpConnections", ThreadListenForHttpConnections);
  Start("ThreadListenForHttpConnections2", ThreadListenForHttpConnections2);
  Start("ThreadListenForIcapConnections", ThreadListenForIcapConnections);
  return 1;
}

int StopHttpProxy() {
  CloseProxyListenerSocket(kHttpListener);
  ProxyWakeConnections();
  FlushHTTPThreadQ();
  return 1;
}

int HttpProxyDeleteLocks() {
  FreeUserAgentLists();
  FreeHttpKeepAliveList();
  return 1;
}
