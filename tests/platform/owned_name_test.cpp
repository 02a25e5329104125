// Names in /dev/shm are used only when this account made or owns them: a name
// another account made first (unlocked, locked by that account, or closed to
// others) is refused by the area, the lock and the low-level open alike, with
// that account named, and is left exactly as it was; readers map another
// account's live area only when told to trust that account. Own names are
// still created 0660 under any umask and re-moded. Another account's file is
// made by giving one of ours to "nobody" (65534), so these cases need root.
#include "platform/owned_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/named_area.h"
#include "platform/named_lock.h"

namespace {

constexpr uid_t kOther = 65534;
constexpr size_t kSize = 132;

std::string UniqueName(const char* what) { return "kavrix_test_owned_" + std::string(what) + "_" + std::to_string(getpid()); }
std::string PathOf(const std::string& name) { return "/dev/shm/" + name; }

// /dev/shm/<name> owned by kOther with the given mode, 132 bytes of 0x5A;
// held keeps that account's exclusive lock on it (its live instance).
class OtherAccountName {
 public:
  OtherAccountName(const std::string& name, mode_t mode, bool held) : path_(PathOf(name)) {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const std::string bytes(kSize, '\x5A');
    ok_ = write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fchown(fd_, kOther, kOther) == 0 &&
          fchmod(fd_, mode) == 0 && (!held || flock(fd_, LOCK_EX | LOCK_NB) == 0);
  }
  ~OtherAccountName() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // Owner, mode, size and bytes as made.
  ::testing::AssertionResult Untouched(mode_t mode) const {
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0) return ::testing::AssertionFailure() << "the name is gone";
    if (st.st_uid != kOther || (st.st_mode & 07777) != mode || st.st_size != static_cast<off_t>(kSize))
      return ::testing::AssertionFailure() << "uid " << st.st_uid << " mode " << std::oct << (st.st_mode & 07777)
                                           << std::dec << " size " << st.st_size;
    char bytes[kSize];
    if (pread(fd_, bytes, kSize, 0) != static_cast<ssize_t>(kSize)) return ::testing::AssertionFailure() << "short read";
    for (char c : bytes)
      if (c != '\x5A') return ::testing::AssertionFailure() << "the bytes were changed";
    return ::testing::AssertionSuccess();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(OwnedName, AnotherAccountsNameIsNeverAdopted) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another account needs root";
  struct Case {
    const char* what;
    mode_t mode;
    bool held;
  } cases[] = {
      {"left open, unlocked", 0666, false},
      {"locked by that account", 0660, true},
      {"closed to everyone else", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("foreign");
    OtherAccountName other(name, c.mode, c.held);
    ASSERT_TRUE(other.ok());

    const plat::OwnedName opened = plat::OpenOwnedName(name);
    EXPECT_EQ(opened.status, plat::OwnedName::kForeign);
    EXPECT_EQ(opened.fd, -1);
    EXPECT_EQ(opened.owner, kOther);

    plat::NamedArea area;
    EXPECT_EQ(area.Create(name, kSize), plat::NamedArea::kForeign) << "not busy, not reclaimed";
    EXPECT_EQ(area.Owner(), kOther);
    EXPECT_FALSE(area.IsOpen());

    plat::NamedLock lock;
    EXPECT_FALSE(lock.Open(name));
    EXPECT_TRUE(lock.Foreign());
    EXPECT_EQ(lock.Owner(), kOther);
    EXPECT_FALSE(lock.TryLock());

    plat::NamedArea reader;
    EXPECT_FALSE(reader.OpenExisting(name, kSize)) << "root's own reader does not trust it";
    EXPECT_EQ(reader.OpenExisting(name, kSize, kOther), c.held) << "trusted only when named, and only while live";
    reader.Close();

    EXPECT_TRUE(other.Untouched(c.mode));
    EXPECT_EQ(plat::ForeignAreaMessage("Kavrix_Stats", kOther),
              "Shared memory area Kavrix_Stats belongs to another account (" + plat::AccountName(kOther) + ")!\n");
  }
}

TEST(OwnedName, OwnNamesAreMadeAndKeptForTheGroup) {
  const std::string name = UniqueName("own");
  const mode_t old_umask = umask(077);
  plat::OwnedName made = plat::OpenOwnedName(name);
  umask(old_umask);
  ASSERT_EQ(made.status, plat::OwnedName::kOpened);
  EXPECT_TRUE(made.created);
  struct stat st;
  ASSERT_EQ(fstat(made.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(fchmod(made.fd, 0600), 0);
  close(made.fd);

  plat::OwnedName again = plat::OpenOwnedName(name);
  ASSERT_EQ(again.status, plat::OwnedName::kOpened);
  EXPECT_FALSE(again.created);
  ASSERT_EQ(fstat(again.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "an own name is opened to the group again";
  close(again.fd);
  unlink(PathOf(name).c_str());

  // Only regular files of this account: a directory under the name is no area.
  const std::string dir = UniqueName("dir");
  ASSERT_EQ(mkdir(PathOf(dir).c_str(), 0700), 0);
  const plat::OwnedName not_a_file = plat::OpenOwnedName(dir);
  EXPECT_EQ(not_a_file.status, plat::OwnedName::kError);
  EXPECT_NE(not_a_file.error, 0);
  rmdir(PathOf(dir).c_str());
}

TEST(OwnedName, AccountNames) {
  if (getpwuid(0) != nullptr) {
    EXPECT_EQ(plat::AccountName(0), "root");
  }
  EXPECT_EQ(plat::AccountName(3999999999u), "3999999999") << "an account without a name is given by its number";
}

}  // namespace
