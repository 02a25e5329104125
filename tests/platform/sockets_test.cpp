#include "platform/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

int BoundSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (type == SOCK_STREAM) ::listen(fd, 4);
  return fd;
}

// A thread blocked in each kind of wait on a socket wakes when the stop side
// closes it, and the descriptor stays valid until that thread lets go.
enum class Wait { Poll, RecvFrom, Accept };

struct Case {
  const char* name;
  int type;
  Wait wait;
};

class CloseWakingSocketTest : public ::testing::TestWithParam<Case> {};

TEST_P(CloseWakingSocketTest, WakesBlockedThreadAndClosesAfterLastHolder) {
  const Case& c = GetParam();
  plat::SocketRef stop_side = plat::AdoptSocket(BoundSocket(c.type));
  ASSERT_TRUE(stop_side);
  plat::SocketRef receiver = stop_side;
  const int fd = receiver->fd();
  std::atomic<bool> woke{false};
  std::atomic<bool> blocked{false};
  std::thread t([&] {
    blocked = true;
    if (c.wait == Wait::Poll) {
      pollfd p{receiver->fd(), POLLIN, 0};
      ::poll(&p, 1, 20000);
    } else if (c.wait == Wait::RecvFrom) {
      char buf[16];
      ::recvfrom(receiver->fd(), buf, sizeof buf, 0, nullptr, nullptr);
    } else {
      ::accept(receiver->fd(), nullptr, nullptr);
    }
    woke = true;
  });
  while (!blocked) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block
  plat::CloseWakingSocket(stop_side);
  EXPECT_FALSE(stop_side);
  t.join();  // would hang if the wait were not woken
  EXPECT_TRUE(woke);
  EXPECT_TRUE(receiver->closing());
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // still open: the receiver holds it
  receiver.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

INSTANTIATE_TEST_SUITE_P(Waits, CloseWakingSocketTest,
                         ::testing::Values(Case{"UdpPoll", SOCK_DGRAM, Wait::Poll},
                                           Case{"UdpRecvFrom", SOCK_DGRAM, Wait::RecvFrom},
                                           Case{"TcpAccept", SOCK_STREAM, Wait::Accept},
                                           Case{"TcpPoll", SOCK_STREAM, Wait::Poll}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdoptSocketTest, NegativeDescriptorGivesNull) {
  EXPECT_FALSE(plat::AdoptSocket(-1));
  plat::SocketRef none;
  plat::CloseWakingSocket(none);  // no-op
}

// A buffer larger than the socket takes at once goes out whole while the
// peer reads; a closed peer is a failure, not a SIGPIPE.
TEST(SendAllTest, SendsEverythingAndFailsOnAClosedPeer) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string data(4 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(pair[1], block, sizeof block);
      if (n <= 0) break;
      got.append(block, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(plat::SendAll(pair[0], data.data(), data.size()));
  ::shutdown(pair[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  ::close(pair[1]);
  EXPECT_FALSE(plat::SendAll(pair[0], data.data(), data.size()));
  ::close(pair[0]);
}

}  // namespace
