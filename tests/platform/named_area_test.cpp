// Named shared memory with its liveness guard: while an owner lives a second
// Create is busy (and leaves the owner's data alone) and readers map the
// owner's words; an owner that dies without Close (exit or SIGKILL) leaves a
// name that readers treat as absent and the next Create reclaims zeroed; an
// orderly Close removes /dev/shm/<name>. Owners run in forked children so the
// kernel's flock release at death is what is tested. Names carry the pid.
#include "platform/named_area.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"

namespace {

constexpr size_t kSize = 132;

std::string UniqueName(const char* what) { return "kavrix_test_" + std::string(what) + "_" + std::to_string(getpid()); }

bool AllBytes(const plat::NamedArea& area, unsigned char value) {
  const auto* p = static_cast<const unsigned char*>(area.Data());
  for (size_t i = 0; i < area.Size(); ++i)
    if (p[i] != value) return false;
  return area.Size() != 0;
}

// A forked process that creates the area, fills it with 0xAB and then waits
// for the order to close it ('c') or to exit without closing ('x').
class OwnerProcess {
 public:
  explicit OwnerProcess(const std::string& name) {
    if (pipe2(cmd_, O_CLOEXEC) != 0 || pipe2(ready_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      plat::NamedArea area;
      char state = 'f';
      if (area.Create(name, kSize) == plat::NamedArea::kCreated) {
        memset(area.Data(), 0xAB, kSize);
        state = 'r';
      }
      if (write(ready_[1], &state, 1) != 1) _exit(3);
      char order = 0;
      if (read(cmd_[0], &order, 1) != 1) _exit(4);
      if (order == 'c') area.Close();
      _exit(0);  // no destructor: 'x' leaves the area as a crash would
    }
    char state = 0;
    started_ = pid_ > 0 && read(ready_[0], &state, 1) == 1 && state == 'r';
  }
  ~OwnerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {cmd_[0], cmd_[1], ready_[0], ready_[1]})
      if (fd >= 0) close(fd);
  }
  bool started() const { return started_; }
  // Sends an order and returns the child's wait status.
  int Order(char order) {
    if (write(cmd_[1], &order, 1) != 1) return -1;
    return Reap();
  }
  int Kill() {
    kill(pid_, SIGKILL);
    return Reap();
  }

 private:
  int Reap() {
    int status = -1;
    if (waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    return status;
  }
  int cmd_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
};

TEST(NamedArea, LiveOwnerKeepsItBusyAndReadersSeeItsData) {
  const std::string name = UniqueName("live");
  OwnerProcess owner(name);
  ASSERT_TRUE(owner.started());

  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));

  plat::NamedArea second;
  EXPECT_EQ(second.Create(name, kSize), plat::NamedArea::kBusy);
  EXPECT_FALSE(second.IsOpen());

  plat::NamedArea reader;
  EXPECT_FALSE(reader.OpenExisting(name, kSize + 1)) << "larger than the owner's area";
  ASSERT_TRUE(reader.OpenExisting(name, kSize));
  EXPECT_TRUE(AllBytes(reader, 0xAB)) << "the busy Create must not touch the owner's area";
  reader.Close();
  reader.Close();
  EXPECT_TRUE(plat::FileExists("/dev/shm/" + name)) << "a reader's Close keeps the name";

  const int status = owner.Order('c');
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(plat::FileExists("/dev/shm/" + name)) << "the owner's Close removes the name";
  EXPECT_FALSE(reader.OpenExisting(name, kSize));
  ASSERT_EQ(second.Create(name, kSize), plat::NamedArea::kCreated);
  second.Close();
}

TEST(NamedArea, DeadOwnerDoesNotBlockTheNextCreate) {
  struct Case {
    const char* what;
    bool sigkill;
  };
  const Case cases[] = {{"exit without Close", false}, {"SIGKILL", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName(c.sigkill ? "killed" : "exited");
    {
      OwnerProcess owner(name);
      ASSERT_TRUE(owner.started());
      const int status = c.sigkill ? owner.Kill() : owner.Order('x');
      EXPECT_TRUE(c.sigkill ? WIFSIGNALED(status) : WIFEXITED(status)) << status;
    }
    ASSERT_TRUE(plat::FileExists("/dev/shm/" + name)) << "the dead owner leaves its name behind";

    plat::NamedArea reader;
    EXPECT_FALSE(reader.OpenExisting(name, kSize)) << "a leftover is no live owner";

    plat::NamedArea next;
    ASSERT_EQ(next.Create(name, kSize), plat::NamedArea::kCreated);
    EXPECT_TRUE(AllBytes(next, 0)) << "a reclaimed area starts from zero";
    EXPECT_EQ(next.Size(), kSize);

    EXPECT_TRUE(reader.OpenExisting(name, kSize)) << "the new owner is live";
    static_cast<unsigned char*>(next.Data())[7] = 42;
    EXPECT_EQ(static_cast<const unsigned char*>(reader.Data())[7], 42);
    reader.Close();

    next.Close();
    next.Close();
    EXPECT_FALSE(plat::FileExists("/dev/shm/" + name));
  }
}

TEST(NamedArea, InProcessOwnerAndErrors) {
  const std::string name = UniqueName("inproc");
  plat::NamedArea owner, other;
  ASSERT_EQ(owner.Create(name, kSize), plat::NamedArea::kCreated);
  EXPECT_TRUE(AllBytes(owner, 0));
  EXPECT_EQ(other.Create(name, kSize), plat::NamedArea::kBusy) << "a second owner in the same process";
  owner.Close();
  EXPECT_FALSE(plat::FileExists("/dev/shm/" + name));

  EXPECT_FALSE(other.OpenExisting(UniqueName("never_created"), kSize));
  EXPECT_EQ(other.Create("no/such/dir", kSize), plat::NamedArea::kError);
  EXPECT_NE(other.LastError(), 0);
  EXPECT_FALSE(other.IsOpen());
}

}  // namespace
