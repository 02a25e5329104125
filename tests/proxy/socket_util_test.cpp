// Socket operations: sends to a closed peer, flushing a pooled connection's
// late bytes, and graceful closes with and without a peer.
#include "gateway/proxy/socket_util.h"

#include <thread>

#include "platform/clock.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

class SocketUtilTest : public ProxyEnvTest {};

TEST_F(SocketUtilTest, SendDataSendsAllOrRefusesAClosedPeer) {
  SocketPair pair;
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] { got = pair.ReadAll(1, 500); });
  EXPECT_EQ(SendData(pair.fd[0], big.data(), static_cast<uint32_t>(big.size())), static_cast<int>(big.size()));
  reader.join();
  EXPECT_EQ(got, big);

  pair.CloseEnd(1);
  EXPECT_EQ(SendString(pair.fd[0], "late"), -1);
}

TEST_F(SocketUtilTest, FlushSocketInput) {
  SocketPair pair;
  EXPECT_EQ(FlushSocketInput(pair.fd[0]), 1);  // nothing pending
  pair.Send("a late byte");
  EXPECT_EQ(FlushSocketInput(pair.fd[0]), 1);
  EXPECT_EQ(pair.ReadAll(0, 10), "");
  pair.CloseEnd(1);
  EXPECT_EQ(FlushSocketInput(pair.fd[0]), 0);
}

TEST_F(SocketUtilTest, CloseSocketGracefully) {
  {  // The peer is gone: closed at once.
    SocketPair pair;
    pair.CloseEnd(1);
    const uint32_t start = plat::TickMs();
    CloseSocketGracefully(pair.fd[0]);
    pair.fd[0] = -1;
    EXPECT_LT(plat::TickMs() - start, kCloseDrainSeconds * 1000u / 2);  // far from a whole drain
  }
  {  // The peer sees the end of the stream and closes: the drain ends with it.
    SocketPair pair;
    std::thread peer([&] {
      EXPECT_EQ(pair.ReadAll(1, 3000), "");
      pair.CloseEnd(1);
    });
    const uint32_t start = plat::TickMs();
    CloseSocketGracefully(pair.fd[0]);
    pair.fd[0] = -1;
    EXPECT_LT(plat::TickMs() - start, kCloseDrainSeconds * 1000u * 4 / 5);
    peer.join();
  }
  {  // A peer that keeps the connection open is drained for the set time only.
    SetCloseDrainSecondsForTest(1);
    SocketPair pair;
    const uint32_t start = plat::TickMs();
    CloseSocketGracefully(pair.fd[0]);
    pair.fd[0] = -1;
    const uint32_t spent = plat::TickMs() - start;
    EXPECT_GE(spent, 1000u);
    EXPECT_LT(spent, 3000u);
  }
}

}  // namespace
