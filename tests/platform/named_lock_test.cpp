// The machine-wide named lock: one holder at a time, also between two locks of
// one process; a timed wait gives up at its limit; a holder killed with
// SIGKILL (in a forked child) leaves the lock free for the next one; a link in
// the lock's place is not followed.
#include "platform/named_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"

namespace {

std::string UniqueName(const char* what) { return "kavrix_test_" + std::string(what) + "_" + std::to_string(getpid()); }

TEST(NamedLock, OneHolderAtATimeWithinAProcess) {
  const std::string name = UniqueName("lock");
  plat::NamedLock a, b;
  ASSERT_TRUE(a.Open(name));
  ASSERT_TRUE(b.Open(name));
  EXPECT_TRUE(a.TryLock());
  EXPECT_FALSE(b.TryLock());
  const uint32_t start = plat::TickMs();
  EXPECT_FALSE(b.Lock(50));
  EXPECT_GE(plat::TickMs() - start, 50u);
  a.Unlock();
  EXPECT_TRUE(b.Lock(50));
  b.Close();
  EXPECT_TRUE(a.TryLock());
  unlink(("/dev/shm/" + name).c_str());
}

TEST(NamedLock, KilledHolderReleasesTheLock) {
  const std::string name = UniqueName("killed");
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    plat::NamedLock held;
    const char state = held.Open(name) && held.TryLock() ? 'r' : 'f';
    if (write(ready[1], &state, 1) != 1) _exit(3);
    for (;;) pause();
  }
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'r');
  plat::NamedLock next;
  ASSERT_TRUE(next.Open(name));
  EXPECT_FALSE(next.TryLock());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(next.Lock(1000));
  close(ready[0]);
  close(ready[1]);
  unlink(("/dev/shm/" + name).c_str());
}

TEST(NamedLock, LinkInItsPlaceIsNotFollowed) {
  const std::string name = UniqueName("link");
  const std::string target = "/dev/shm/" + name + "_target";
  const std::string link = "/dev/shm/" + name;
  const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  plat::NamedLock lock;
  EXPECT_FALSE(lock.Open(name));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(link.c_str());
  unlink(target.c_str());
}

}  // namespace
