// What differs between the 32-bit and the 64-bit profiles in the proxy and the
// WMLScript compiler, checked in each profile's own build: the client
// keep-alive under thread load, the listen backlog, how proxy connections are
// closed, and the compiler's message line end.
#include <sys/socket.h>

#include <string>
#include <thread>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/core/profile.h"
#include "gateway/core/thread_registry.h"
#include "gateway/proxy/disconnect_socket.h"
#include "gateway/proxy/listeners.h"
#include "platform/clock.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

const bool k64 = kProfile == Profile::P64;

class ProxyProfileTest : public ProxyEnvTest {};

// The 32-bit profile cuts the keep-alive (and with it the first-byte wait of
// the next request) as the thread count grows; the 64-bit profile keeps
// KeepAliveToClient whatever the load.
TEST_F(ProxyProfileTest, ClientKeepAliveUnderThreadLoad) {
  const uint32_t saved = ActiveThreadCount.load();
  struct Case {
    uint32_t threads, p32, p64;
  } cases[] = {{4001, 0, 300}, {3600, 10, 300}, {2100, 30, 300}, {100, 300, 300}};
  ProxySettings s;
  s.KeepAliveToClient = 300;
  PublishProxySettings(s);
  for (const Case& c : cases) {
    ActiveThreadCount.store(c.threads);
    EXPECT_EQ(ClientKeepAliveTime(), k64 ? c.p64 : c.p32) << c.threads;
  }
  ActiveThreadCount.store(saved);
}

TEST_F(ProxyProfileTest, ListenBacklog) { EXPECT_EQ(ProxyListenBacklog(), k64 ? 5 : SOMAXCONN); }

// A connection whose client is still there and has unread input: the 64-bit
// profile disconnects at once between the two DisconnectEx lines; the 32-bit
// profile shuts down and drains (cut to 1 s here) without those lines. Either
// way the client gets everything sent before the close and then the end.
TEST_F(ProxyProfileTest, CloseOfALiveConnection) {
  DebugOnForTest();
  SetCloseDrainSecondsForTest(1);
  SocketPair pair;
  pair.Send("stray input");
  const std::string response(100000, 'r');
  std::thread reader([&] {
    const std::string got = pair.ReadAll(1, 3000);
    EXPECT_EQ(got.size(), response.size());
  });
  ASSERT_EQ(SendData(pair.fd[0], response.data(), static_cast<uint32_t>(response.size())),
            static_cast<int>(response.size()));
  const uint32_t start = plat::TickMs();
  CloseSocketGracefully(pair.fd[0]);
  const uint32_t took = plat::TickMs() - start;
  pair.fd[0] = -1;
  reader.join();
  const std::string log = DebugLog();
  const size_t before = log.find("Before DisconnectEx");
  const size_t after = log.find("After DisconnectEx");
  if (k64) {
    ASSERT_NE(before, std::string::npos) << log;
    ASSERT_NE(after, std::string::npos) << log;
    EXPECT_LT(before, after);
    EXPECT_LT(took, 900u);  // no drain: it never waits for the client
  } else {
    EXPECT_EQ(before, std::string::npos) << log;
    EXPECT_EQ(after, std::string::npos) << log;
  }
}

// A client that has already closed its side: closed without the DisconnectEx
// lines in either profile.
TEST_F(ProxyProfileTest, CloseAfterTheClientLeft) {
  DebugOnForTest();
  SocketPair pair;
  pair.CloseEnd(1);
  CloseSocketGracefully(pair.fd[0]);
  pair.fd[0] = -1;
  EXPECT_EQ(DebugLog().find("DisconnectEx"), std::string::npos);
}

// DisconnectSocket itself, as the 64-bit programs call it, on a negative
// socket and on a live one.
TEST_F(ProxyProfileTest, DisconnectSocketDirect) {
  DebugOnForTest();
  DisconnectSocket(-1);
  EXPECT_EQ(DebugLog().find("DisconnectEx"), std::string::npos);
  SocketPair pair;
  DisconnectSocket(pair.fd[0]);
  pair.fd[0] = -1;
  EXPECT_NE(DebugLog().find("Before DisconnectEx"), std::string::npos);
  EXPECT_EQ(pair.ReadAll(1), "");
}

void AppendTo(const char* data, size_t len, void* context) { static_cast<std::string*>(context)->append(data, len); }

// A message of the WMLScript compiler ends in LF (64-bit) or CR LF (32-bit).
TEST(WmlScriptProfileTest, MessageLineEnd) {
  std::string err;
  ws_compiler_params params{};
  params.stdout_cb = AppendTo;
  params.stdout_cb_context = &err;
  params.stderr_cb = AppendTo;
  params.stderr_cb_context = &err;
  ws_compiler* c = ws_compiler_create(&params);
  ASSERT_NE(c, nullptr);
  const std::string bad = "extern function f() { return 1 +; }";
  unsigned char* out = nullptr;
  size_t len = 0;
  EXPECT_NE(ws_compile_buffer(c, "t", reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), &out, &len),
            WS_OK);
  ws_compiler_destroy(c);
  ASSERT_GE(err.size(), 2u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err[err.size() - 2] == '\r', !k64) << err;
  EXPECT_EQ(err.find("\r\n") == std::string::npos, k64) << err;
}

}  // namespace
