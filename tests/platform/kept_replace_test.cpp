// Kept whole-file replacement: the new file keeps the old one's owner and
// group (and its mode, or the one named); a raised writer's rule refuses a
// symbolic link, another owner's file and what is no regular file, and gives
// a file it creates to the owner and group named; without a rule a link is
// replaced, never written through. No temporary file is left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kept_replace.h"
#include "tests/platform/temp_dir_fixture.h"

namespace {

constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 4322;

class KeptReplaceTest : public plattest::TempDirTest {
 protected:
  KeptReplaceTest() : TempDirTest("keptreplace", "USERS.TXT") {}
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
  }
};

// Root writing another account's file (the raised panel, or the panel of
// root itself): the file stays that account's, with or without a rule.
TEST_F(KeptReplaceTest, OldFilesOwnerAndGroupStay) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const plat::KeptReplaceRule raised{true, kOtherUid, kOtherGid, nullptr};
  struct Case {
    const char* what;
    plat::KeptReplaceRule rule;
    bool keep_mode;
    unsigned want_mode;
  } const cases[] = {
      {"no rule, mode named", {}, false, 0600},
      {"no rule, mode kept", {}, true, 0640},
      {"raised rule, mode named", raised, false, 0600},
      {"raised rule, mode kept", raised, true, 0640},
  };
  for (const Case& c : cases) {
    Write(path_, "old\r\n");
    ASSERT_EQ(chown(path_.c_str(), kOtherUid, kOtherGid), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    EXPECT_EQ(plat::ReplaceFileKept(path_, "new\r\n", 0600, c.keep_mode, c.rule), 0) << c.what;
    const struct stat st = Stat(path_);
    EXPECT_EQ(st.st_uid, kOtherUid) << c.what;
    EXPECT_EQ(st.st_gid, kOtherGid) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.want_mode) << c.what;
    EXPECT_EQ(Read(path_), "new\r\n") << c.what;
  }
  // A file the raised writer creates is the owner's, in the directory's group.
  std::filesystem::remove(path_);
  EXPECT_EQ(plat::ReplaceFileKept(path_, "made\r\n", 0600, false, raised), 0);
  const struct stat st = Stat(path_);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_gid, kOtherGid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), 1u) << "no temporary file left";
}

TEST_F(KeptReplaceTest, RaisedRuleRefusesLinksOtherOwnersAndOddFiles) {
  const std::string elsewhere = dir_ + "/ELSEWHERE";
  const plat::KeptReplaceRule own{true, getuid(), getgid(), nullptr};
  const plat::KeptReplaceRule other{true, getuid() + 1, std::nullopt, nullptr};

  // A link: refused and never followed.
  Write(elsewhere, "target\r\n");
  std::filesystem::create_symlink(elsewhere, path_);
  EXPECT_EQ(plat::ReplaceFileKept(path_, "new\r\n", 0600, false, own), ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(Read(elsewhere), "target\r\n");
  // Without a rule the link itself is replaced by a file of the mode named;
  // what it named is left alone.
  EXPECT_EQ(plat::ReplaceFileKept(path_, "new\r\n", 0600, false, {}), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(Stat(path_).st_mode & 07777, 0600u);
  EXPECT_EQ(Read(path_), "new\r\n");
  EXPECT_EQ(Read(elsewhere), "target\r\n");

  // Another owner's file: refused, left as it is.
  EXPECT_EQ(plat::ReplaceFileKept(path_, "other\r\n", 0600, false, other), EPERM);
  EXPECT_EQ(Read(path_), "new\r\n");
  // A directory by that name.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_EQ(plat::ReplaceFileKept(path_, "dir\r\n", 0600, false, own), EINVAL);
  std::filesystem::remove(path_);
  // An owner that could not be looked up (-1) creates nothing.
  EXPECT_EQ(plat::ReplaceFileKept(path_, "x\r\n", 0600, false, {true, static_cast<uid_t>(-1), std::nullopt, nullptr}),
            EPERM);
  EXPECT_FALSE(std::filesystem::exists(path_));

  // Reading under the rule goes through the file itself, never a link.
  Write(path_, "mine\r\n");
  plat::KeptReplaceTarget target;
  std::string text;
  EXPECT_EQ(plat::ExamineKeptReplace(path_, own, target, &text), 0);
  EXPECT_TRUE(target.exists);
  EXPECT_EQ(text, "mine\r\n");
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(elsewhere, path_);
  EXPECT_EQ(plat::ExamineKeptReplace(path_, own, target, &text), ELOOP);
  EXPECT_EQ(Entries(), 2u) << "no temporary file left";
}

}  // namespace
