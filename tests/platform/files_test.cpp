// File helpers as housekeeping and change detection use them: wildcard
// listings that match in any case, list regular files (directories only on
// request) and never a symbolic link; change stamps that see a same-tick
// rewrite and a replacement by rename; whole-file reads of binary content
// past the read buffer; existence checks.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;  // no trailing "/": FindFiles must add it
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
  }
  // Sets the modification time so that two writes look like one kernel tick.
  void SetMtime(const std::string& name, const struct timespec& when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
  }
  std::vector<std::string> Names(const std::string& pattern, bool with_dirs, const std::string& dir = {}) {
    std::vector<std::string> names;
    for (const plat::FoundFile& f : plat::FindFiles(dir.empty() ? dir_ : dir, pattern, with_dirs))
      names.push_back(f.name + (f.is_dir ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, FindFilesFoldsCaseAndNeverListsSymlinks) {
  Write("a.tmp", "1");
  Write("B.TMP", "22");
  Write("c.Tmp", "333");
  Write("d.txt", "4");
  Write(".e.tmp", "5");
  Write("[x].tmp", "6");
  ASSERT_EQ(mkdir(Path("SUB.TMP").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a.tmp", Path("link.tmp").c_str()), 0);
  ASSERT_EQ(symlink("SUB.TMP", Path("dirlink.tmp").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("dangling.tmp").c_str()), 0);

  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    bool with_dirs;
    V expected;
  };
  const Case cases[] = {
      {"*.TMP", false, V{".e.tmp", "B.TMP", "[x].tmp", "a.tmp", "c.Tmp"}},
      {"*.tmp", true, V{".e.tmp", "B.TMP", "SUB.TMP/", "[x].tmp", "a.tmp", "c.Tmp"}},
      {"?.TmP", false, V{"B.TMP", "a.tmp", "c.Tmp"}},
      {"A.TMP", false, V{"a.tmp"}},
      {"[x].TMP", false, V{"[x].tmp"}},
      {"*", false, V{".e.tmp", "B.TMP", "[x].tmp", "a.tmp", "c.Tmp", "d.txt"}},
      {"*LINK*", true, V{}},
      {"*.log", true, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.pattern, c.with_dirs), c.expected) << c.pattern;

  EXPECT_EQ(Names("*", true, dir_ + "/"), (V{".e.tmp", "B.TMP", "SUB.TMP/", "[x].tmp", "a.tmp", "c.Tmp", "d.txt"}));
  EXPECT_TRUE(plat::FindFiles(Path("missing"), "*").empty());

  const std::vector<plat::FoundFile> found = plat::FindFiles(dir_, "c.tmp");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size, 3);
  EXPECT_FALSE(found[0].is_dir);
  EXPECT_GT(found[0].mtime, 0);
}

TEST_F(FilesTest, FileStampSeesEveryKindOfChange) {
  const struct timespec tick = {1767225600, 123456789};
  Write("TOLVA.INI", "Debug=yes\r\n");
  SetMtime("TOLVA.INI", tick);
  const plat::FileStamp before = plat::GetFileStamp(Path("TOLVA.INI"));
  ASSERT_TRUE(before.exists);
  EXPECT_EQ(before.mtime_ns, 1767225600123456789LL);
  EXPECT_EQ(before.size, 11);
  EXPECT_EQ(plat::GetFileStamp(Path("TOLVA.INI")), before);

  // Rewritten in place within the same tick: only the size tells.
  Write("TOLVA.INI", "Debug=no\r\n");
  SetMtime("TOLVA.INI", tick);
  plat::FileStamp after = plat::GetFileStamp(Path("TOLVA.INI"));
  EXPECT_NE(after, before);
  EXPECT_EQ(after.inode, before.inode);

  // Replaced by rename with the same size and time: only the inode tells.
  const plat::FileStamp old = after;
  Write("TOLVA.TMP", "Debug=No\r\n");
  SetMtime("TOLVA.TMP", tick);
  ASSERT_EQ(rename(Path("TOLVA.TMP").c_str(), Path("TOLVA.INI").c_str()), 0);
  after = plat::GetFileStamp(Path("TOLVA.INI"));
  EXPECT_EQ(after.size, old.size);
  EXPECT_EQ(after.mtime_ns, old.mtime_ns);
  EXPECT_NE(after, old);

  // Touched only: the nanoseconds tell.
  const plat::FileStamp untouched = after;
  SetMtime("TOLVA.INI", {tick.tv_sec, tick.tv_nsec + 1});
  EXPECT_NE(plat::GetFileStamp(Path("TOLVA.INI")), untouched);

  const plat::FileStamp missing = plat::GetFileStamp(Path("missing"));
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing, plat::FileStamp{});
}

TEST_F(FilesTest, ReadWholeFileAndFileExists) {
  std::string content;
  for (size_t i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7 % 256));  // NULs included
  Write("big.bin", content);
  Write("empty", "");
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);

  std::string out = "old";
  ASSERT_TRUE(plat::ReadWholeFile(Path("big.bin"), out));
  EXPECT_EQ(out, content);
  ASSERT_TRUE(plat::ReadWholeFile(Path("empty"), out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(plat::ReadWholeFile(Path("missing"), out));
  EXPECT_FALSE(plat::ReadWholeFile(dir_, out));
  EXPECT_FALSE(plat::ReadWholeFile(Path("dangling"), out));

  EXPECT_TRUE(plat::FileExists(Path("empty")));
  EXPECT_TRUE(plat::FileExists(dir_));
  EXPECT_FALSE(plat::FileExists(Path("missing")));
  EXPECT_FALSE(plat::FileExists(Path("dangling")));
}

// A whole buffer through a pipe the reader empties more slowly than it is
// written (short writes); a descriptor that cannot be written is a failure.
TEST_F(FilesTest, WriteAllWritesEverythingOrFails) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string data(1 << 20, 'w');
  std::string got;
  std::thread reader([&] {
    char block[4096];
    for (ssize_t n; (n = read(pipe_fds[0], block, sizeof block)) > 0;) got.append(block, static_cast<size_t>(n));
  });
  EXPECT_TRUE(plat::WriteAll(pipe_fds[1], data.data(), data.size()));
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);
  EXPECT_EQ(got, data);

  Write("read-only", "");
  const int fd = open(Path("read-only").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(plat::WriteAll(fd, "x", 1));
  close(fd);
}

// A file-size limit stands in for a full disk: the kernel writes what fits
// (a short write) and refuses the rest. A line that does not fit leaves the
// file as it was; the next line that fits follows the last whole one.
TEST_F(FilesTest, AppendWholeWritesALineWholeOrNotAtAll) {
  const std::string path = Path("append.log");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string first(90, 'a');
  ASSERT_EQ(plat::AppendWhole(fd, first.data(), first.size()), 0);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string too_long(20, 'b');
  const int refused = plat::AppendWhole(fd, too_long.data(), too_long.size());
  const std::string fits(10, 'c');
  const int taken = plat::AppendWhole(fd, fits.data(), fits.size());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  close(fd);

  EXPECT_EQ(refused, EFBIG);
  EXPECT_EQ(taken, 0);
  std::string got;
  ASSERT_TRUE(plat::ReadWholeFile(path, got));
  EXPECT_EQ(got, first + fits);
}

// A replacement that cannot be written leaves the old content and no
// temporary file; one that can replaces the content whole.
TEST_F(FilesTest, ReplaceFileNeverLeavesTheFileEmpty) {
  const std::string path = Path("DAY.STATS.BIN");
  ASSERT_EQ(plat::ReplaceFile(path, "0123456789ab", 12, 0640), 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int refused = plat::ReplaceFile(path, "ABCDEFGHIJKL", 12, 0640);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(refused, EFBIG);
  std::string got;
  ASSERT_TRUE(plat::ReadWholeFile(path, got));
  EXPECT_EQ(got, "0123456789ab");
  EXPECT_EQ(plat::FindFiles(dir_, "*.TMP").size(), 0u);
  ASSERT_EQ(plat::ReplaceFile(path, "ABCDEFGHIJKL", 12, 0640), 0);
  ASSERT_TRUE(plat::ReadWholeFile(path, got));
  EXPECT_EQ(got, "ABCDEFGHIJKL");
}

}  // namespace
