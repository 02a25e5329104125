// The TLS entry points of the programs without TLS (KAVRIXS links them with
// the 32-bit profile, KAVRIXS64 with the 64-bit one): each gives its fixed
// result and touches nothing, so every secure fetch fails where it starts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/core/tls.h"

namespace {

TEST(TlsStubsTest, FixedResults) {
  EXPECT_EQ(InitSSL(), 1);
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  EXPECT_EQ(SSLConnect(fd[0], "localhost"), nullptr);
  char buf[16] = "data";
  EXPECT_EQ(SSLWriteData(nullptr, buf, 4), -1);
  EXPECT_EQ(SSLReadData(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(SSLPendingData(nullptr), -1);
  SSLFree(nullptr);
  CloseSSL();
  // Nothing went out on the socket the connect was given.
  EXPECT_EQ(recv(fd[1], buf, sizeof buf, MSG_DONTWAIT), -1);
  close(fd[0]);
  close(fd[1]);

  EXPECT_EQ(InitWTLS(), 1);
  EXPECT_EQ(WTLSSendData(nullptr, buf, 4), 0);
  StopWTLS();
}

}  // namespace
